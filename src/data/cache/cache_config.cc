/*
 * Returns the disk tier's directory for the Auto and Enabled variants, and null when Disabled.
 */
#include "data/cache/cache_config.h"

namespace kivo::data {

const std::filesystem::path* DiskCacheConfig::path() const {
  if (auto* a = std::get_if<Auto>(&v)) return &a->path;
  if (auto* e = std::get_if<Enabled>(&v)) return &e->path;
  return nullptr;
}

}  // namespace kivo::data
