/*
 * Forwards a POST to the loaded transfer library, and turns a failure to load it into a Failed
 * PostError.
 */
#include "core/crash/http_post.hpp"

#include "core/transfer/functions.hpp"

namespace vellomire::crash {

std::expected<long, PostError> http_post(const PostRequest& request) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(PostError{PostError::Kind::Failed, library.error()});
  return (*library)->http_post(request);
}

}  // namespace vellomire::crash
