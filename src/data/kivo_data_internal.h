#pragma once
// What the source files of KivoData share; not for other users.

#include <string>
#include <string_view>

#include "client/errors.h"
#include "data/errors.h"

namespace kivo::data::kivo_data_detail {

inline constexpr std::string_view kTarget = "kivo_core::kivo_data";

// DataError::Sdk with the context {op, resource}.
DataError sdk_error(std::string_view op, std::string resource, client::SdkError source);

// "<what> in <org>/<repo>", the resource text of a failure inside one repository.
std::string in_repo(std::string_view what, std::string_view org, std::string_view repo);

}  // namespace kivo::data::kivo_data_detail
