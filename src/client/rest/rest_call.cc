/*
 * Builds and sends one REST GET and turns the reply into body text or a RestApiError. The request
 * gets optional user-agent and bearer headers and is checked before it is sent. A send failure is
 * split into a body-read failure and a chain failure. Error statuses become reply errors before
 * any content-type check, and a success body is accepted only when its content type reads as JSON.
 * form_encode supplies the encoding used for path and query parts.
 */
#include "client/rest/rest_call.h"

#include <fmt/format.h>

#include "client/rest/json_reader.h"
#include "client/transport/curl_client.h"

namespace kivo::client {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Taken as unsigned so that bytes at 0x80 and above shift to an index from 0 to 15: the byte
    // 0xC3 becomes "%C3", and "&" (0x26) becomes "%26".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string content_type_of(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    // Only the first content-type header counts: a value holding other characters ends the search,
    // and later duplicates are never consulted.
    if (!same_header_name(name, "content-type")) continue;
    if (is_visible_ascii(value)) return value;
    break;
  }
  return "application/octet-stream";
}

ContentClass classify_content_type(std::string_view content_type) {
  // "application/problem+json" counts as JSON, while "Application/json" does not and falls to
  // Unsupported, as does "text/html".
  if (content_type.starts_with("application") &&
      content_type.find("json") != std::string_view::npos) {
    return ContentClass::Json;
  }
  // "text/plain; charset=utf-8" matches by its prefix.
  if (content_type.starts_with("text/plain")) return ContentClass::PlainText;
  return ContentClass::Unsupported;
}

support::Result<std::string, RestApiError> rest_get(const Configuration& config, std::string url,
                                                    std::string_view model) {
  HttpRequest request{"GET", std::move(url), {}, {}};
  if (config.user_agent) request.headers.push_back(HttpHeader{"user-agent", *config.user_agent});
  if (config.bearer_token) {
    request.headers.push_back(HttpHeader{"authorization", "Bearer " + *config.bearer_token, true});
  }
  // A header value HTTP forbids (a line break in the API key) is refused here, never sent.
  if (auto checked = check_request(request); !checked.ok()) {
    return support::err(RestApiError::Transport{std::move(checked).error()});
  }

  auto reply = config.http_client.execute(std::move(request));
  if (!reply.ok()) {
    MiddlewareError failure = std::move(reply).error();
    // The body is read after the chain has answered: its failure is not the chain's.
    if (auto* http = std::get_if<HttpClientError>(&failure.error); http && http->reading_body) {
      return support::err(RestApiError::Transport{std::move(*http)});
    }
    return support::err(RestApiError::Middleware{std::move(failure)});
  }
  const HttpResponse& response = *reply;
  const std::string content_type = content_type_of(response);
  std::string text = json::body_text(response.body);

  // The status is checked before the content type, so an error reply yields its body and error
  // model whatever its type; statuses below 400 or above 599 go on to the type check.
  if (response.status >= 400 && response.status <= 599) {
    std::optional<RepoErrorModel> entity = decode_error_model(text);
    return support::err(RestApiError::ResponseError{
        ResponseContent{response.status, std::move(text), std::move(entity)}});
  }
  // A reply with no content-type header is read as "application/octet-stream" and so fails as
  // Unsupported.
  switch (classify_content_type(content_type)) {
    case ContentClass::Json:
      return text;
    case ContentClass::PlainText:
      return support::err(RestApiError::Decode{DecodeError{fmt::format(
          "Received `text/plain` content type response that cannot be converted to `{}`", model)}});
    case ContentClass::Unsupported:
      // Unsupported leaves the switch for the message that names the received type.
      break;
  }
  return support::err(RestApiError::Decode{DecodeError{
      fmt::format("Received `{}` content type response that cannot be converted to `{}`",
                  content_type, model)}});
}

}  // namespace kivo::client
