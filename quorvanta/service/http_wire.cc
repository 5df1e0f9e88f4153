/*
 * Turns request-head bytes into an HttpRequest, and HttpResponse values into response bytes.
 * HeadFilter::take runs first on the raw input. It streams the request line and header lines to
 * the head parser but keeps Content-Length lines back. build_request then joins the parser's
 * RequestHead with what the filter kept, and framing_refusal checks the result before any handler
 * runs. On the way out, error_response builds the server's own answers, and format_response writes
 * any response using http_reason and a date from http_date.
 */
#include "quorvanta/service/http_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvanta {

namespace {

// Case-insensitive ASCII comparison. The lengths must match first, and each char goes through
// unsigned char so that bytes above 0x7F never reach tolower as negative values.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string escape_json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Works on whatever input has arrived so far, and may be called again with more. The bytes of an
// unfinished header line stay in `in` for the next call, but the request line is passed on even
// before its end arrives. Stops at the blank line that ends the head and leaves what follows, the
// body, in `in`. Once `done` is set, later calls leave `in` untouched.
void HeadFilter::take(std::string& in, std::string& out) {
  std::size_t pos = 0;
  while (!done) {
    const std::size_t nl = in.find('\n', pos);
    if (in_request_line) {
      // No line feed yet: the partial request line is passed on at once so the parser can reject a
      // bad one early, and the filter stays in request-line mode.
      if (nl == std::string::npos) {
        out.append(in, pos, std::string::npos);
        consumed += in.size() - pos;
        pos = in.size();
        break;
      }
      out.append(in, pos, nl + 1 - pos);
      consumed += nl + 1 - pos;
      pos = nl + 1;
      in_request_line = false;
      continue;
    }
    // An incomplete header line is not decided yet, so it waits in `in` until its line feed
    // arrives.
    if (nl == std::string::npos) break;
    const std::string_view line(in.data() + pos, nl + 1 - pos);
    pos = nl + 1;
    consumed += line.size();
    // Either line ending ends the head, and the blank line itself still goes to the parser.
    if (line == "\r\n" || line == "\n") {
      out.append(line);
      done = true;
      break;
    }
    // A line starting with a blank continues the previous header and shares its fate: it is
    // dropped when that header was a held-back Content-Length.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!holding) out.append(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    // Decided per header line. A line without a colon is passed on for the parser to judge.
    holding = colon != std::string_view::npos && ieq(line.substr(0, colon), "content-length");
    if (!holding) {
      out.append(line);
      continue;
    }
    std::string_view v = line.substr(colon + 1);
    auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && ows(v.front())) v.remove_prefix(1);
    while (!v.empty() && ows(v.back())) v.remove_suffix(1);
    // Only the first value is kept. A later value that trims to the same text is a harmless
    // duplicate; one that differs marks the head as conflicting. For example, "5" then " 5 "
    // agree, while "5" then "6" do not.
    if (!content_length) {
      content_length.emplace(std::string(line.substr(0, colon)), std::string(v));
    } else if (content_length->second != v) {
      conflicting = true;
    }
  }
  // Drops only the bytes that were decided; pos stays 0 when nothing was.
  in.erase(0, pos);
}

// Linear scan, so with duplicate names the earliest entry in `headers` wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) return v;
  return std::nullopt;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                [&](const auto& h) { return ieq(h.first, name); }));
}

// Only the part before the first ';' is compared. With no ';', find returns npos and substr keeps
// the whole value.
bool media_type_is(std::string_view content_type, std::string_view type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && blank(media.front())) media.remove_prefix(1);
  while (!media.empty() && blank(media.back())) media.remove_suffix(1);
  return ieq(media, type);
}

// Splits the 10*major+minor encoding: 11 gives "HTTP/1.1" and 10 gives "HTTP/1.0".
std::string http_version_text(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

HttpRequest build_request(RequestHead head, const HeadFilter& filter) {
  HttpRequest req;
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  req.version = http_version_text(head.version);
  std::string_view t = req.target;
  // The fragment is cut before looking for '?'. So "/a?x=1#f" gives path "/a" and query "x=1",
  // while for "/a#f?x" the '?' lies inside the fragment and query stays empty.
  std::size_t hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  std::size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  req.headers = std::move(head.headers);
  // The held-back header is appended after the parsed ones, with its name spelled as received.
  if (filter.content_length) {
    req.headers.emplace_back(filter.content_length->first, filter.content_length->second);
    req.content_length = filter.content_length->second;
  }
  req.chunked = head.chunked;
  return req;
}

std::optional<FramingRefusal> framing_refusal(const HttpRequest& request,
                                              const HeadFilter& filter) {
  // Conflicting lengths are refused before the transfer codings are examined.
  if (filter.conflicting) return FramingRefusal{400, "conflicting Content-Length headers"};
  std::vector<std::string> codings;
  // Codings from every Transfer-Encoding header are pooled after splitting on commas and trimming.
  // So "chunked" alone passes, while "gzip, chunked", two headers each saying "chunked", or an
  // empty value (one empty coding) all give 501.
  for (const auto& [name, value] : request.headers) {
    if (!ieq(name, "transfer-encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      codings.emplace_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || (codings.size() == 1 && ieq(codings.front(), "chunked")))
    return std::nullopt;
  return FramingRefusal{501, "unsupported transfer coding"};
}

// The body is built first so Content-Length can state its exact byte count. For example, message
// "bad" as JSON gives {"error":"bad"}, which is 15 bytes.
HttpResponse error_response(int status, std::string_view message, bool json) {
  HttpResponse r;
  r.status = status;
  if (json) {
    r.body = "{\"error\":" + escape_json_text(message) + "}";
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  } else {
    r.body = std::string(message) + "\n";
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The status line always says HTTP/1.0, whatever the request's version. Header names and values
// are copied without checks, each line ending in CRLF.
std::string format_response(const HttpResponse& r, std::string_view server_name,
                            std::string_view date, bool headers_only) {
  std::string out;
  out.reserve(256 + r.body.size());
  out += "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  out += http_reason(r.status);
  out += "\r\nServer: ";
  out += server_name;
  out += "\r\nDate: ";
  out += date;
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!headers_only) out += r.body;
  return out;
}

// Statuses not listed get "Unknown", so the status line stays well formed.
std::string_view http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// gmtime_r fills the caller's tm in UTC. tm_wday 0 is Sunday and tm_mon 0 is January, matching the
// table order, and tm_year counts from 1900.
std::string http_date(std::time_t when) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char b[40];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

std::string http_date() { return http_date(std::time(nullptr)); }

}  // namespace quorvanta
