// Judges one HTTP/1.x response from its bytes alone, fed in pieces as they arrive: where the
// header ends, the status, how the body's length is given, the body itself (a chunked body
// decoded) and whether the response is whole. No socket and no clock: the HTTP client, its TLS
// path and the fuzz target share it.
//
// What counts as whole (the message body length rules of HTTP/1.1, which HTTP/1.0 answers
// follow too):
// - 1xx answers before the final one are skipped; 204 and 304 have no body: whole at the end
//   of the header.
// - Transfer-Encoding: only "chunked" is taken, and the body is decoded; the response is whole
//   at the last chunk and the end of its trailer. Any other coding is refused with its reason
//   (never handed on encoded). Transfer-Encoding wins over Content-Length.
// - Content-Length: whole once that many body bytes came; bytes past them are not body (feed
//   leaves them unconsumed). A value that is not a number, or two that differ, is refused.
// - Neither: the body ends where the peer ends the stream; over TLS only with the peer's
//   close_notify, since a bare close may be anyone on the path cutting the stream.
// A stream that ends before any of these is a cut, with its reason ("cut at N of M bytes").
//
// What is refused as faulty framing (RFC 9112, sections 4, 5 and 6.1), each with its reason:
// a first line that is no "HTTP/1.x NNN" status line (judged as soon as it ends; a code of
// exactly three digits, not below 100), a field line whose name is not a token with its colon
// right after it, a field line folded onto the next (obs-fold), and Transfer-Encoding in an
// HTTP/1.0 answer.
//
// Who calls what: one owner thread; the sink is called from inside feed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Receives a response's body as it is decoded, in order, without copies: each piece points
// into the bytes given to feed.
class net_http_body_sink {
public:
    enum refusal_value {
        BODY_NOT_STORED = 0,  // the bytes could not be stored (a failed write)
        BODY_TOO_LARGE = 1,   // the body is larger than the sink holds
    };

    // The header ended with this status, before the first body byte. false: the body is not
    // wanted; it is still read to its end (so that whole or cut is known) but not handed on.
    virtual bool begin_body(int status) = 0;
    // false when the bytes cannot be taken: the response then ends as REFUSED, and refusal()
    // says why.
    virtual bool take_body(const uint8_t *bytes, uint32_t n) = 0;
    // Why take_body refused; asked only after it has.
    virtual refusal_value refusal() const { return BODY_NOT_STORED; }

protected:
    ~net_http_body_sink() = default;
};

class net_http_response {
public:
    static constexpr uint32_t header_capacity = 16384;  // the header's bytes, status line included
    static constexpr uint32_t line_capacity = 4096;     // a chunk-size or trailer line
    static constexpr size_t reason_capacity = 160;

    enum verdict_value {
        PENDING = 0,  // more bytes may come
        WHOLE = 1,    // the response is complete
        CUT = 2,      // the stream ended before the response was complete
        BROKEN = 3,   // not a response that can be taken (malformed or of a refused kind)
        REFUSED = 4,  // the sink did not take the body
    };
    enum framing_value {
        FRAMING_NONE = 0,     // not known: the header has not ended
        FRAMING_EMPTY = 1,    // no body (204, 304)
        FRAMING_LENGTH = 2,   // Content-Length
        FRAMING_CHUNKED = 3,  // Transfer-Encoding: chunked
        FRAMING_CLOSE = 4,    // until the peer ends the stream
    };
    // Where the parse stands; a verdict other than WHOLE leaves it where the response stopped.
    enum phase_value {
        PHASE_HEADER = 0,  // reading the header
        PHASE_BODY = 1,    // the header ended; reading the body
        PHASE_DONE = 2,    // the response is whole
    };

    // Where a response stopped (or stands): facts for callers that must tell cases apart.
    struct stop_point {
        phase_value phase;
        framing_value framing;
        uint64_t body_bytes;  // decoded so far
        uint64_t announced;   // with FRAMING_LENGTH
        // The stream ended inside a body short of its announced length.
        bool short_of_length() const
        {
            return phase == PHASE_BODY && framing == FRAMING_LENGTH && body_bytes < announced;
        }
    };

    net_http_response() { reset(); }
    net_http_response(const net_http_response &) = delete;
    net_http_response &operator=(const net_http_response &) = delete;

    // Ready for a new response.
    void reset();
    // Takes bytes from the front of `bytes`; returns how many were taken. Fewer than `n` only
    // once the verdict is no longer PENDING (what is left is not part of this response).
    uint32_t feed(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink);
    // The peer ended the stream. `clean`: false when it did so without TLS's close_notify
    // (a plain TCP stream is always clean). Decides a PENDING verdict.
    void end_of_stream(bool clean);

    verdict_value verdict() const { return state; }
    phase_value phase() const { return stage; }
    bool header_done() const { return stage != PHASE_HEADER; }
    // The final status code (from "HTTP/1.x NNN ..."); 0 until the header ended.
    int status() const { return status_code; }
    framing_value body_framing() const { return framing; }
    stop_point where() const { return {stage, framing, body_count, announced}; }
    // Why the sink refused the body, with the verdict REFUSED.
    net_http_body_sink::refusal_value refusal() const { return refused_as; }
    // The announced length, with FRAMING_LENGTH.
    uint64_t announced_length() const { return announced; }
    // Body bytes decoded so far (handed to the sink or not).
    uint64_t body_bytes() const { return body_count; }
    // Bytes taken by feed so far, header and framing included.
    uint64_t bytes_taken() const { return taken; }
    // Why the verdict is CUT, BROKEN or REFUSED; "" otherwise.
    const char *reason() const { return reason_text; }
    // The value of the first header field called `name` (any case), blanks around it
    // removed, into `out`; false when there is none or it does not fit (`out` then "").
    bool header_value(const char *name, char *out, size_t size) const;

    // The status code of a status line "HTTP/1.x NNN ..." (the bytes before the first CR or
    // LF; any blanks between its parts): its three digits, or 0 when the line is no such line.
    static int parse_status_code(const uint8_t *bytes, uint32_t length);

private:
    uint32_t feed_header(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink);
    void end_header(net_http_body_sink *sink);
    bool read_status_line();
    bool check_field_lines();
    bool read_fields();
    bool read_content_length(const char *value, uint32_t length);
    bool read_transfer_encoding(const char *value, uint32_t length);
    void start_body(net_http_body_sink *sink);
    uint32_t feed_length(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink);
    uint32_t feed_chunked(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink);
    uint32_t feed_line(const uint8_t *bytes, uint32_t n, bool *ended);
    void end_chunk_line();
    void deliver(const uint8_t *bytes, uint32_t n, net_http_body_sink *sink);
    void decide(verdict_value value, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void end_whole();

    verdict_value state;
    phase_value stage;
    framing_value framing;
    net_http_body_sink::refusal_value refused_as;
    int status_code;
    int line_code;      // the code of the status line read last (an interim one's too)
    int minor_version;  // of that status line: HTTP/1.0 or 1.1
    uint64_t announced;
    uint64_t body_count;
    uint64_t taken;
    bool content_length_seen;
    bool transfer_encoding_seen;
    bool body_wanted;
    // The header as it came, and where its current line starts.
    char header[header_capacity];
    uint32_t header_length;
    uint32_t line_start;
    // Chunked body: where the decoder stands, the current chunk's bytes left, its line.
    enum chunk_stage { CHUNK_SIZE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER };
    chunk_stage chunk;
    uint64_t chunk_left;
    char line[line_capacity];
    uint32_t line_length;
    char reason_text[reason_capacity];
};
