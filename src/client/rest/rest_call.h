#pragma once
// One attempt of a GET of the repository REST API: the request with its headers, the send
// through the configuration's middleware chain, and the reading of the reply.

#include <string>
#include <string_view>

#include "client/rest/rest_api_error.h"
#include "client/service_client.h"
#include "support/result.h"

namespace kivo::client {

// The application/x-www-form-urlencoded serialisation of `text`'s bytes: ASCII letters, digits
// and "*", "-", ".", "_" stay; a blank becomes "+"; every other byte "%" and two upper-case hex
// digits. Used for path segments and query values alike.
std::string form_encode(std::string_view text);

enum class ContentClass { Json, PlainText, Unsupported };

// The reply's "content-type" value when it holds only tab and visible ASCII, else
// "application/octet-stream".
std::string content_type_of(const HttpResponse& response);
// Byte-exact and case-sensitive: "application...json..." is JSON, "text/plain..." plain text.
ContentClass classify_content_type(std::string_view content_type);

// Sends GET `url` with the configuration's user agent and bearer token. A reply with status 400
// to 599 fails as ResponseError with its decoded error model; any other reply yields its body
// text when its content type is JSON, and otherwise fails as Decode with the text naming
// `model` (e.g. "models::CreateRepo201Response").
support::Result<std::string, RestApiError> rest_get(const Configuration& config, std::string url,
                                                    std::string_view model);

}  // namespace kivo::client
