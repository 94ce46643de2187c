#include "network/client/net_http_response.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
// Lengths past this are no length a response could have here (and keep sums from wrapping).
constexpr uint64_t length_limit = 1ULL << 62;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `text` without the blanks (and a CR) at either end.
void trim(const char **text, uint32_t *length)
{
    while (*length > 0 && is_blank(**text)) {
        ++*text;
        --*length;
    }
    while (*length > 0 && (is_blank((*text)[*length - 1]) || (*text)[*length - 1] == '\r'))
        --*length;
}

bool same_name(const char *text, uint32_t length, const char *name)
{
    return strlen(name) == length && strncasecmp(text, name, length) == 0;
}

// A run of decimal digits, all of `text`; false when empty, anything else, or too large.
bool read_decimal(const char *text, uint32_t length, uint64_t *value)
{
    if (length == 0) return false;
    uint64_t number = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
        if (number >= length_limit) return false;
    }
    *value = number;
    return true;
}

// Calls `take` with each comma-separated item of `text`, blanks around it removed, until it
// returns false; false then.
template <typename Take>
bool each_list_item(const char *text, uint32_t length, Take take)
{
    uint32_t at = 0;
    do {
        uint32_t end = at;
        while (end < length && text[end] != ',') ++end;
        const char *item = text + at;
        uint32_t item_length = end - at;
        trim(&item, &item_length);
        if (!take(item, item_length)) return false;
        at = end + 1;
    } while (at <= length);
    return true;
}

// Calls `take` with each field line of a header (the lines after the status line up to the
// empty one, without their line end), until it returns false; false then.
template <typename Take>
bool each_field_line(const char *header, uint32_t length, Take take)
{
    uint32_t line = 0;
    while (line < length && header[line] != '\n') ++line;
    ++line;  // past the status line
    while (line < length) {
        uint32_t end = line;
        while (end < length && header[end] != '\n') ++end;
        uint32_t line_length = end - line;
        if (line_length > 0 && header[line + line_length - 1] == '\r') --line_length;
        if (line_length == 0) break;  // the empty line that ends the header
        if (!take(header + line, line_length)) return false;
        line = end + 1;
    }
    return true;
}

// Calls `take` with the name and the value (blanks around it removed) of each field line of
// a header, until it returns false; false then. A line without a colon, or one that continues
// the line before (starting with a blank), names no field.
template <typename Take>
bool each_field(const char *header, uint32_t length, Take take)
{
    return each_field_line(header, length, [&](const char *line, uint32_t line_length) {
        const char *colon = static_cast<const char *>(memchr(line, ':', line_length));
        if (colon == nullptr || is_blank(line[0])) return true;
        const char *value = colon + 1;
        uint32_t value_length = static_cast<uint32_t>(line + line_length - value);
        trim(&value, &value_length);
        return take(line, static_cast<uint32_t>(colon - line), value, value_length);
    });
}

// A character of a token, which a field name is (RFC 9110, section 5.6.2).
bool is_token_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// At most `size` - 1 bytes of `text` for a reason, anything but printable ASCII as '?'.
const char *printable(const char *text, uint32_t length, char *out, size_t size)
{
    size_t n = length < size - 1 ? length : size - 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    out[n] = '\0';
    return out;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Judges a status line, "HTTP/1.x NNN reason" (RFC 9112, section 4; blanks may stand in for
// each SP): nullptr, with its code and the version's minor digit, or why it is none.
const char *status_line_fault(const uint8_t *line, uint32_t length, int *code, int *minor)
{
    static const char version[] = "HTTP/1.";
    const uint32_t version_length = sizeof version - 1;
    if (length < version_length + 1 || memcmp(line, version, version_length) != 0 ||
        !is_digit(line[version_length]) ||
        (length > version_length + 1 && !is_blank(static_cast<char>(line[version_length + 1]))))
        return "no HTTP/1.x status line";
    uint32_t at = version_length + 1;
    while (at < length && is_blank(static_cast<char>(line[at]))) ++at;
    uint32_t end = at;
    while (end < length && !is_blank(static_cast<char>(line[end]))) ++end;
    if (end - at != 3 || !is_digit(line[at]) || !is_digit(line[at + 1]) || !is_digit(line[at + 2]))
        return "status code not of three digits";
    const int number = (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
    // Status 0 means "no response" to every caller; no code lies below 100 (RFC 9110, 15).
    if (number < 100) return "status code below 100";
    *code = number;
    *minor = line[version_length] - '0';
    return nullptr;
}

// The first line of `bytes`, without its line end.
uint32_t first_line_length(const uint8_t *bytes, uint32_t length)
{
    uint32_t end = 0;
    while (end < length && bytes[end] != CR && bytes[end] != LF) ++end;
    return end;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void net_http_response::reset()
{
    state = PENDING;
    stage = PHASE_HEADER;
    framing = FRAMING_NONE;
    refused_as = net_http_body_sink::BODY_NOT_STORED;
    status_code = 0;
    line_code = 0;
    minor_version = 0;
    announced = 0;
    body_count = 0;
    taken = 0;
    content_length_seen = false;
    transfer_encoding_seen = false;
    body_wanted = true;
    header_length = 0;
    line_start = 0;
    chunk = CHUNK_SIZE;
    chunk_left = 0;
    line_length = 0;
    reason_text[0] = '\0';
}

void net_http_response::end_whole()
{
    state = WHOLE;
    stage = PHASE_DONE;
}

void net_http_response::decide(verdict_value value, const char *format, ...)
{
    state = value;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason_text, sizeof reason_text, format, arguments);
    va_end(arguments);
}

uint32_t net_http_response::feed(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink)
{
    uint32_t at = 0;
    while (at < n && state == PENDING) {
        uint32_t used = 0;
        if (stage == PHASE_HEADER) {
            used = feed_header(bytes + at, n - at, sink);
        } else if (framing == FRAMING_LENGTH) {
            used = feed_length(bytes + at, n - at, sink);
        } else if (framing == FRAMING_CHUNKED) {
            used = feed_chunked(bytes + at, n - at, sink);
        } else {  // FRAMING_CLOSE; FRAMING_EMPTY is whole at once
            used = n - at;
            deliver(bytes + at, used, sink);
        }
        at += used;
    }
    taken += at;
    return at;
}

void net_http_response::end_of_stream(bool clean)
{
    if (state != PENDING) return;
    const unsigned long long got = static_cast<unsigned long long>(body_count);
    if (stage == PHASE_HEADER) {
        if (taken == 0 && header_length == 0) {
            decide(CUT, "closed without a response");
        } else {
            decide(CUT, "cut inside the header after %u bytes", header_length);
        }
    } else if (framing == FRAMING_LENGTH) {
        decide(CUT, "cut at %llu of %llu bytes", got, static_cast<unsigned long long>(announced));
    } else if (framing == FRAMING_CHUNKED) {
        decide(CUT, "cut inside the chunked body after %llu bytes", got);
    } else if (clean) {
        end_whole();
    } else {
        decide(CUT, "closed without TLS close_notify after %llu bytes of a body without "
                    "Content-Length", got);
    }
}

// Header bytes are few: copied one at a time up to the empty line.
uint32_t net_http_response::feed_header(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (header_length == header_capacity) {
            decide(BROKEN, "header longer than %u bytes", header_capacity);
            return i;
        }
        header[header_length++] = static_cast<char>(bytes[i]);
        if (bytes[i] != LF) continue;
        const uint32_t line_length_now = header_length - 1 - line_start;
        const bool empty = line_length_now == 0 ||
                           (line_length_now == 1 && header[line_start] == static_cast<char>(CR));
        const bool first = line_start == 0;
        line_start = header_length;
        // An empty line before the status line is noise some servers send; skip it.
        if (empty && first) {
            header_length = 0;
            line_start = 0;
            continue;
        }
        // The status line is judged as soon as it ends: a peer that speaks anything else is
        // no web server, whatever follows.
        if (first && !read_status_line()) return i + 1;
        if (!empty) continue;
        end_header(sink);
        return i + 1;
    }
    return n;
}

bool net_http_response::read_status_line()
{
    const uint8_t *line = reinterpret_cast<const uint8_t *>(header);
    const uint32_t length = first_line_length(line, header_length);
    char shown[41];
    const char *fault = status_line_fault(line, length, &line_code, &minor_version);
    if (fault == nullptr) return true;
    decide(BROKEN, "%s: \"%s\"", fault, printable(header, length, shown, sizeof shown));
    return false;
}

void net_http_response::end_header(net_http_body_sink *sink)
{
    const int code = line_code;
    // An interim answer (100 Continue and the like): the final one follows.
    if (code >= 100 && code < 200 && code != 101) {
        header_length = 0;
        line_start = 0;
        return;
    }
    status_code = code;
    if (!check_field_lines() || !read_fields()) return;
    if (code == 204 || code == 304) {
        framing = FRAMING_EMPTY;
    } else if (transfer_encoding_seen) {
        framing = FRAMING_CHUNKED;
    } else if (content_length_seen) {
        framing = FRAMING_LENGTH;
    } else {
        framing = FRAMING_CLOSE;
    }
    start_body(sink);
}

void net_http_response::start_body(net_http_body_sink *sink)
{
    stage = PHASE_BODY;
    body_wanted = sink == nullptr || sink->begin_body(status_code);
    if (framing == FRAMING_EMPTY || (framing == FRAMING_LENGTH && announced == 0)) end_whole();
}

// Each field line is a token, its colon right after it, and its value (RFC 9112, section 5):
// a blank before the colon or a line folded onto the next (obs-fold) would let a field be
// read as another, or not at all. false, the verdict BROKEN with its reason, otherwise.
bool net_http_response::check_field_lines()
{
    return each_field_line(header, header_length, [&](const char *line, uint32_t length) {
        char shown[41];
        if (is_blank(line[0])) {
            decide(BROKEN, "obsolete line folding in the header: \"%s\"",
                   printable(line, length, shown, sizeof shown));
            return false;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', length));
        if (colon == nullptr) {
            decide(BROKEN, "header line without a colon: \"%s\"",
                   printable(line, length, shown, sizeof shown));
            return false;
        }
        const uint32_t name_length = static_cast<uint32_t>(colon - line);
        for (uint32_t i = 0; i < name_length; ++i) {
            if (is_token_char(line[i])) continue;
            decide(BROKEN, "%s in the field name \"%s\"",
                   is_blank(line[i]) ? "blank before the colon" : "invalid character",
                   printable(line, name_length, shown, sizeof shown));
            return false;
        }
        if (name_length == 0) {
            decide(BROKEN, "header line without a field name: \"%s\"",
                   printable(line, length, shown, sizeof shown));
            return false;
        }
        return true;
    });
}

// The field lines after the status line: Content-Length and Transfer-Encoding decide the
// body's length. false when they cannot (the verdict says why).
bool net_http_response::read_fields()
{
    return each_field(header, header_length,
                      [&](const char *name, uint32_t name_length, const char *value,
                          uint32_t value_length) {
                          if (same_name(name, name_length, "Content-Length"))
                              return read_content_length(value, value_length);
                          if (!same_name(name, name_length, "Transfer-Encoding")) return true;
                          // HTTP/1.0 has no transfer codings: one here was most likely passed
                          // on by something that did not decode it (RFC 9112, section 6.1).
                          if (minor_version == 0) {
                              decide(BROKEN, "Transfer-Encoding in an HTTP/1.0 answer");
                              return false;
                          }
                          return read_transfer_encoding(value, value_length);
                      });
}

// One number, or a list of the same number; every Content-Length line must agree.
bool net_http_response::read_content_length(const char *value, uint32_t length)
{
    return each_list_item(value, length, [&](const char *item, uint32_t item_length) {
        uint64_t number = 0;
        if (!read_decimal(item, item_length, &number)) {
            decide(BROKEN, "invalid Content-Length \"%.*s\"",
                   static_cast<int>(length < 40 ? length : 40), value);
            return false;
        }
        if (content_length_seen && number != announced) {
            decide(BROKEN, "Content-Length given twice, as %llu and %llu",
                   static_cast<unsigned long long>(announced),
                   static_cast<unsigned long long>(number));
            return false;
        }
        announced = number;
        content_length_seen = true;
        return true;
    });
}

// Only chunked is decoded here; a body in any other coding cannot be handed on as sent.
bool net_http_response::read_transfer_encoding(const char *value, uint32_t length)
{
    return each_list_item(value, length, [&](const char *item, uint32_t item_length) {
        if (item_length == 0) return true;
        if (!same_name(item, item_length, "chunked") || transfer_encoding_seen) {
            decide(BROKEN, "transfer coding \"%.*s\" not supported",
                   static_cast<int>(length < 40 ? length : 40), value);
            return false;
        }
        transfer_encoding_seen = true;
        return true;
    });
}

void net_http_response::deliver(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink)
{
    body_count += n;
    if (n == 0 || !body_wanted || sink == nullptr) return;
    if (sink->take_body(bytes, n)) return;
    refused_as = sink->refusal();
    decide(REFUSED, "the body was not taken");
}

uint32_t net_http_response::feed_length(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink)
{
    const uint64_t left = announced - body_count;
    const uint32_t used = left < n ? static_cast<uint32_t>(left) : n;
    deliver(bytes, used, sink);
    if (state == PENDING && body_count == announced) end_whole();
    return used;
}

// Collects one line (a chunk size, a chunk's end, a trailer line) up to its LF, without the
// line end; `*ended` when the LF came.
uint32_t net_http_response::feed_line(const uint8_t *bytes, uint32_t n, bool *ended)
{
    *ended = false;
    const void *lf = memchr(bytes, LF, n);
    const uint32_t upto = lf != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - bytes) : n;
    if (line_length + upto > line_capacity) {
        decide(BROKEN, "chunked body: a line longer than %u bytes", line_capacity);
        return n;
    }
    memcpy(line + line_length, bytes, upto);
    line_length += upto;
    if (lf == nullptr) return n;
    if (line_length > 0 && line[line_length - 1] == static_cast<char>(CR)) --line_length;
    *ended = true;
    return upto + 1;
}

uint32_t net_http_response::feed_chunked(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink)
{
    if (chunk == CHUNK_DATA) {
        const uint32_t used = chunk_left < n ? static_cast<uint32_t>(chunk_left) : n;
        deliver(bytes, used, sink);
        chunk_left -= used;
        if (chunk_left == 0) chunk = CHUNK_DATA_END;
        return used;
    }
    bool ended = false;
    const uint32_t used = feed_line(bytes, n, &ended);
    if (ended) {
        end_chunk_line();
        line_length = 0;
    }
    return used;
}

// A whole line of the chunked framing: a chunk's size (with extensions), the line end after
// its data, or a trailer line (the empty one ends the body).
void net_http_response::end_chunk_line()
{
    if (chunk == CHUNK_DATA_END) {
        if (line_length != 0) {
            decide(BROKEN, "chunked body: chunk data not followed by its line end");
            return;
        }
        chunk = CHUNK_SIZE;
        return;
    }
    if (chunk == CHUNK_TRAILER) {
        if (line_length == 0) end_whole();
        return;
    }
    uint64_t size = 0;
    uint32_t at = 0;
    for (; at < line_length && hex_digit(line[at]) >= 0; ++at) {
        size = size * 16 + static_cast<uint64_t>(hex_digit(line[at]));
        if (size >= length_limit) {
            decide(BROKEN, "chunked body: chunk size too large");
            return;
        }
    }
    uint32_t rest = at;
    while (rest < line_length && is_blank(line[rest])) ++rest;
    if (at == 0 || (rest < line_length && line[rest] != ';')) {
        decide(BROKEN, "chunked body: malformed chunk size \"%.*s\"",
               static_cast<int>(line_length < 40 ? line_length : 40), line);
        return;
    }
    if (body_count + size >= length_limit) {
        decide(BROKEN, "chunked body: chunk size too large");
        return;
    }
    chunk_left = size;
    chunk = size == 0 ? CHUNK_TRAILER : CHUNK_DATA;
}

bool net_http_response::header_value(const char *name, char *out, size_t size) const
{
    if (size > 0) out[0] = '\0';
    if (!header_done()) return false;
    bool found = false;
    each_field(header, header_length,
               [&](const char *field, uint32_t field_length, const char *value,
                   uint32_t value_length) {
                   if (!same_name(field, field_length, name)) return true;
                   if (value_length < size) {  // never a cut value
                       memcpy(out, value, value_length);
                       out[value_length] = '\0';
                       found = true;
                   }
                   return false;
               });
    return found;
}

int net_http_response::parse_status_code(const uint8_t *bytes, uint32_t length)
{
    // Only the status line counts: a number on a later line is no status code.
    int code = 0;
    int minor = 0;
    return status_line_fault(bytes, first_line_length(bytes, length), &code, &minor) == nullptr ? code : 0;
}
