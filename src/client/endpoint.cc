/*
 * Parses endpoint text into a scheme, a "host:port" dial target and a TLS flag, and separately
 * decides whether a URL would go over plain text to a non-loopback host. parse_endpoint checks the
 * length, the characters, the scheme and the shape, drops any user information, and passes
 * host[:port] to dial_target. dial_target fills in 443 for https or no scheme, and 80 otherwise.
 * insecure_endpoint extracts the host without validating it and asks is_loopback_host, which may
 * read /etc/hosts.
 */
#include "client/endpoint.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace kivo::client {

namespace {

constexpr std::size_t kMaxUriLength = 65534;

bool is_uri_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The scheme must start with a letter; after that only letters, digits, '+', '-' and '.' are
// allowed.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// host[:port], with the user information already removed; gives "host:port".
support::Result<std::string, UriErrorKind> dial_target(std::string_view hostport,
                                                       std::string_view default_port) {
  std::string_view host = hostport;
  std::string_view port;
  // A bracketed host keeps its brackets. After ']' only ":port" may follow, so "[::1]:50051" gives
  // host "[::1]" and port "50051", and "[::1]:" is InvalidPort.
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return support::err(UriErrorKind::InvalidAuthority);
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return support::err(UriErrorKind::InvalidAuthority);
      port = rest.substr(1);
      if (port.empty()) return support::err(UriErrorKind::InvalidPort);
    }
  } else if (const std::size_t colon = hostport.find(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.find(':') != std::string_view::npos)
      return support::err(UriErrorKind::InvalidAuthority);
    if (port.empty()) return support::err(UriErrorKind::InvalidPort);
  }
  // Brackets are allowed only as the bracketed form, so "a[b" or "a]b" is rejected.
  if (host.empty() || (host.front() != '[' && host.find_first_of("[]") != std::string_view::npos)) {
    return support::err(UriErrorKind::InvalidAuthority);
  }
  if (!port.empty()) {
    // The digit and length checks run before stoul, so stoul only sees at most five digits and
    // cannot throw. "65535" passes; "65536" and "123456" fail.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return support::err(UriErrorKind::InvalidPort);
    }
  }
  // "example.com" with default "443" gives "example.com:443"; an explicit port replaces the
  // default.
  return std::string(host) + ":" + std::string(port.empty() ? default_port : port);
}

// Needs exactly four dot-separated parts of one to three digits, each at most 255, with 127 first.
// "127.1" has two parts and "127.0.0.1." has an empty last part, so both are false.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Whether the machine's own hosts file maps `name` to a loopback address (a local name for this
// machine; the file is the administrator's, unlike a DNS answer).
bool hosts_file_maps_to_loopback(std::string_view name) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Anything after '#' is dropped. The first field is the address and the remaining fields are
    // aliases, compared without regard to case. A file that cannot be opened yields no lines, so
    // the answer is false.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address;
    if (!(fields >> address) || !(address == "::1" || is_loopback_ipv4(address))) continue;
    for (std::string alias; fields >> alias;) {
      if (iequals(alias, name)) return true;
    }
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  // The fixed names and address forms are checked first, so the hosts file is read only when they
  // all fail.
  return iequals(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host) ||
         hosts_file_maps_to_loopback(host);
}

}  // namespace

// Only an https scheme, in any case, skips the check. Any other scheme, or none, is judged by its
// host alone, and the text is not validated here.
std::optional<std::string> insecure_endpoint(std::string_view url) {
  std::string_view rest = url;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    if (iequals(url.substr(0, sep), "https")) return std::nullopt;
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind cuts at the last '@', so user information that itself contains '@' is removed whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // A bare path names no host to send anything to.
  if (url.starts_with('/') || is_loopback_host(host)) return std::nullopt;
  return "insecure endpoint: " + std::string(url) + " (use https)";
}

// Empty reaches the final return through the break, as does any value outside the listed cases.
std::string_view uri_error_text(UriErrorKind kind) {
  switch (kind) {
    case UriErrorKind::InvalidUriChar:
      return "invalid uri character";
    case UriErrorKind::InvalidScheme:
      return "invalid scheme";
    case UriErrorKind::InvalidAuthority:
      return "invalid authority";
    case UriErrorKind::InvalidPort:
      return "invalid port";
    case UriErrorKind::InvalidFormat:
      return "invalid format";
    case UriErrorKind::TooLong:
      return "uri too long";
    case UriErrorKind::Empty:
      break;
  }
  return "empty string";
}

support::Result<Endpoint, UriErrorKind> parse_endpoint(std::string_view text) {
  // The cheap checks run first: empty, then too long, then any byte outside the URI character set.
  if (text.empty()) return support::err(UriErrorKind::Empty);
  if (text.size() > kMaxUriLength) return support::err(UriErrorKind::TooLong);
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_uri_char(c); })) {
    return support::err(UriErrorKind::InvalidUriChar);
  }
  // A bare path names no host; the channel is still made and every call fails to connect.
  if (text.front() == '/') return Endpoint{"", std::string(text), false};

  Endpoint endpoint;
  std::string_view rest = text;
  if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    endpoint.scheme = std::string(text.substr(0, sep));
    if (!valid_scheme(endpoint.scheme)) return support::err(UriErrorKind::InvalidScheme);
    rest = text.substr(sep + 3);
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Without a scheme the text is an authority alone; nothing may follow it.
  if (authority.empty() || (endpoint.scheme.empty() && end != std::string_view::npos)) {
    return support::err(UriErrorKind::InvalidFormat);
  }
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  endpoint.tls = iequals(endpoint.scheme, "https");
  const bool default_tls_port = endpoint.tls || endpoint.scheme.empty();
  auto target = dial_target(authority, default_tls_port ? "443" : "80");
  // The error kind from dial_target is passed through unchanged.
  if (!target.ok()) return support::err(target.error());
  endpoint.target = std::move(target).value();
  return endpoint;
}

}  // namespace kivo::client
