// The response parser on its own: a table of responses, each fed whole and byte by byte, with
// the stream's end clean, without close_notify, or not at all.
#include <gtest/gtest.h>

#include <string>

#include "network/client/net_http_response.h"

namespace {

// Keeps the body it is given; refuses past `limit` bytes.
class string_sink : public net_http_body_sink {
public:
    // The default limit of 1 << 20 bytes is far above every body in the tables, so only a test
    // that passes a smaller limit ever sees this sink refuse.
    explicit string_sink(size_t limit = 1 << 20) : limit(limit) {}
    bool begin_body(int status) override
    {
        // Recorded so a test can check which status the parser announced before the body; it stays
        // -1 when begin_body was never called.
        began_with = status;
        return true;
    }
    bool take_body(const uint8_t *bytes, uint32_t n) override
    {
        // The check comes before the append, so a refused call stores none of its bytes: with a
        // limit of 4, a first call bringing more than four body bytes leaves the body empty.
        if (body.size() + n > limit) return false;
        body.append(reinterpret_cast<const char *>(bytes), n);
        return true;
    }
    std::string body;
    int began_with = -1;
    size_t limit;
};

// none leaves the stream open and calls nothing; clean and no_close_notify both call
// end_of_stream, with true and false respectively.
enum class stream_end { none, clean, no_close_notify };

struct outcome {
    int verdict;
    int status;
    std::string body;
    size_t taken;  // bytes feed took
    std::string reason;
};

// Runs one response through a fresh parser and sink and gathers everything the tables check, so
// each case can be compared in either feeding mode against the same expectations.
outcome parse(const std::string &response, stream_end end, bool byte_by_byte)
{
    net_http_response parser;
    string_sink sink;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(response.data());
    size_t taken = 0;
    if (byte_by_byte) {
        // Feeding stops at the first byte after which the verdict is no longer PENDING, so taken
        // counts only the bytes the parser needed, and the single-call branch must report the same
        // count from feed itself. For "bytes past the length" that is 17 + 19 + 2 + 3 (status
        // line, Content-Length line, blank line, "abc"), leaving "def" untaken.
        for (size_t i = 0; i < response.size() && parser.verdict() == net_http_response::PENDING; ++i)
            taken += parser.feed(bytes + i, 1, &sink);
    } else {
        taken = parser.feed(bytes, static_cast<uint32_t>(response.size()), &sink);
    }
    // The end is reported only after every byte was fed, so close-delimited bodies and cut
    // responses are judged on all that arrived; the flag is false only for no_close_notify.
    if (end != stream_end::none) parser.end_of_stream(end == stream_end::clean);
    return {parser.verdict(), parser.status(), sink.body, taken, parser.reason()};
}

// 17 bytes, which is where the counts in the reasons come from: a stream closed after ok alone is
// "cut inside the header after 17 bytes", and the 11 bytes of "Server: x\r\n" make 28.
const std::string ok = "HTTP/1.0 200 OK\r\n";
// The same 17 bytes as ok, so counts written as ok11.size() + n line up with those written with
// ok.
const std::string ok11 = "HTTP/1.1 200 OK\r\n";  // chunked needs HTTP/1.1

}  // namespace

TEST(NetHttpResponse, VerdictsFollowTheBodyLengthRules)
{
    using R = net_http_response;
    // Each row is checked twice, whole and byte by byte, against the same fields. For BROKEN rows
    // taken marks where the parser stopped: in "chunked, bad size" it is 28 for the
    // Transfer-Encoding line, 2 for the blank line and 4 for "zz\r\n", so the refusal comes at the
    // end of the size line, before any chunk data.
    struct response_case {
        const char *name;
        std::string response;
        stream_end end;
        int verdict;
        int status;
        std::string body;
        size_t taken;  // npos: all of it
        const char *reason;
    } cases[] = {
        {"length met, connection kept open", ok + "Content-Length: 5\r\n\r\nabcde", stream_end::none,
         R::WHOLE, 200, "abcde", std::string::npos, ""},
        {"bytes past the length are not body", ok + "Content-Length: 3\r\n\r\nabcdef",
         stream_end::clean, R::WHOLE, 200, "abc", ok.size() + 24, ""},
        {"short of the length", ok + "Content-Length: 30\r\n\r\nabcde", stream_end::clean, R::CUT,
         200, "abcde", std::string::npos, "cut at 5 of 30 bytes"},
        {"length 0", ok + "Content-Length: 0\r\n\r\n", stream_end::none, R::WHOLE, 200, "",
         std::string::npos, ""},
        {"closed after the status line", ok, stream_end::clean, R::CUT, 0, "", std::string::npos,
         "cut inside the header after 17 bytes"},
        {"closed before the Content-Length line", ok + "Server: x\r\n", stream_end::clean, R::CUT, 0,
         "", std::string::npos, "cut inside the header after 28 bytes"},
        {"closed without anything", "", stream_end::clean, R::CUT, 0, "", 0,
         "closed without a response"},
        {"close-delimited, clean", ok + "\r\nab\ncd", stream_end::clean, R::WHOLE, 200, "ab\ncd",
         std::string::npos, ""},
        {"close-delimited, LF header", "HTTP/1.0 404 Not Found\n\nmissing\n", stream_end::clean,
         R::WHOLE, 404, "missing\n", std::string::npos, ""},
        {"close-delimited, no close_notify", ok + "\r\nabc", stream_end::no_close_notify, R::CUT,
         200, "abc", std::string::npos,
         "closed without TLS close_notify after 3 bytes of a body without Content-Length"},
        {"length met, no close_notify", ok + "Content-Length: 3\r\n\r\nabc",
         stream_end::no_close_notify, R::WHOLE, 200, "abc", std::string::npos, ""},
        {"close-delimited, still open", ok + "\r\nabc", stream_end::none, R::PENDING, 200, "abc",
         std::string::npos, ""},
        {"chunked", ok11 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;x=y\r\n, world\r\n0\r\n\r\n",
         stream_end::none, R::WHOLE, 200, "hello, world", std::string::npos, ""},
        {"chunked, upper hex and a trailer",
         ok11 + "transfer-encoding:  Chunked \r\n\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n",
         stream_end::none, R::WHOLE, 200, "0123456789", std::string::npos, ""},
        {"chunked wins over Content-Length",
         ok11 + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         stream_end::none, R::WHOLE, 200, "ab", std::string::npos, ""},
        {"chunked, cut in a chunk", ok11 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel",
         stream_end::clean, R::CUT, 200, "hel", std::string::npos,
         "cut inside the chunked body after 3 bytes"},
        {"chunked, no last chunk", ok11 + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
         stream_end::clean, R::CUT, 200, "ab", std::string::npos,
         "cut inside the chunked body after 2 bytes"},
        {"chunked, bad size", ok11 + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         stream_end::clean, R::BROKEN, 200, "", ok11.size() + 34,
         "chunked body: malformed chunk size \"zz\""},
        {"chunked, data longer than its size",
         ok11 + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", stream_end::clean, R::BROKEN,
         200, "ab", ok11.size() + 38, "chunked body: chunk data not followed by its line end"},
        {"chunked, huge size", ok11 + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
         stream_end::clean, R::BROKEN, 200, "", std::string::npos,
         "chunked body: chunk size too large"},
        {"another coding", ok11 + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", stream_end::clean,
         R::BROKEN, 200, "", ok11.size() + 36, "transfer coding \"gzip, chunked\" not supported"},
        {"Content-Length not a number", ok + "Content-Length: x\r\n\r\nabc", stream_end::clean,
         R::BROKEN, 200, "", ok.size() + 21, "invalid Content-Length \"x\""},
        {"Content-Lengths that differ", ok + "Content-Length: 2\r\nContent-Length: 9\r\n\r\nab",
         stream_end::clean, R::BROKEN, 200, "", ok.size() + 40,
         "Content-Length given twice, as 2 and 9"},
        {"Content-Length list of one value", ok + "Content-Length: 2, 2\r\n\r\nab", stream_end::none,
         R::WHOLE, 200, "ab", std::string::npos, ""},
        {"interim 100 before the answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok +
         "Content-Length: 2\r\n\r\nok", stream_end::none, R::WHOLE, 200, "ok", std::string::npos, ""},
        {"204 has no body", "HTTP/1.0 204 No Content\r\n\r\n", stream_end::none, R::WHOLE, 204, "",
         std::string::npos, ""},
        // Framing that RFC 9112 calls faulty: refused as soon as it is seen, with its reason.
        {"no status line", "garbage\n\nbody", stream_end::clean, R::BROKEN, 0, "", 8,
         "no HTTP/1.x status line: \"garbage\""},
        {"another protocol's greeting", "SSH-2.0-OpenSSH 200 x\r\n", stream_end::none, R::BROKEN, 0,
         "", std::string::npos, "no HTTP/1.x status line: \"SSH-2.0-OpenSSH 200 x\""},
        {"HTTP/2", "HTTP/2 200\r\n\r\n", stream_end::clean, R::BROKEN, 0, "", 12,
         "no HTTP/1.x status line: \"HTTP/2 200\""},
        {"version with two digits", "HTTP/1.10 200 OK\r\n\r\n", stream_end::clean, R::BROKEN, 0,
         "", 18, "no HTTP/1.x status line: \"HTTP/1.10 200 OK\""},
        {"code past 32 bits", "HTTP/1.1 4294967500\r\nContent-Length: 2\r\n\r\nok",
         stream_end::clean, R::BROKEN, 0, "", 21,
         "status code not of three digits: \"HTTP/1.1 4294967500\""},
        {"code past 32 bits, as an interim one", "HTTP/1.1 4294967396 x\r\n\r\n", stream_end::clean,
         R::BROKEN, 0, "", 23, "status code not of three digits: \"HTTP/1.1 4294967396 x\""},
        {"negative code", "HTTP/1.1 -1\r\n\r\n", stream_end::clean, R::BROKEN, 0, "", 13,
         "status code not of three digits: \"HTTP/1.1 -1\""},
        {"code with a sign", "HTTP/1.1 +200\r\n\r\nok", stream_end::clean, R::BROKEN, 0, "", 15,
         "status code not of three digits: \"HTTP/1.1 +200\""},
        {"negative code that wraps to 200", "HTTP/1.1 -4294967096\r\n\r\n", stream_end::clean,
         R::BROKEN, 0, "", 22, "status code not of three digits: \"HTTP/1.1 -4294967096\""},
        {"code of two digits", "HTTP/1.0 20 OK\n\n", stream_end::clean, R::BROKEN, 0, "", 15,
         "status code not of three digits: \"HTTP/1.0 20 OK\""},
        {"no code", "HTTP/1.0\r\n\r\n", stream_end::clean, R::BROKEN, 0, "", 10,
         "status code not of three digits: \"HTTP/1.0\""},
        {"code below 100", "HTTP/1.0 000 OK\r\nContent-Length: 1\r\n\r\nx", stream_end::clean,
         R::BROKEN, 0, "", 17, "status code below 100: \"HTTP/1.0 000 OK\""},
        {"blank before the colon", ok11 + "Transfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         stream_end::clean, R::BROKEN, 200, "", ok11.size() + 31,
         "blank before the colon in the field name \"Transfer-Encoding \""},
        {"tab before the colon", ok + "Content-Length\t: 3\r\n\r\nabc", stream_end::clean, R::BROKEN,
         200, "", ok.size() + 22, "blank before the colon in the field name \"Content-Length?\""},
        {"obs-fold", ok + "Content-Length: 5\r\n 0\r\n\r\nhello", stream_end::clean, R::BROKEN, 200,
         "", ok.size() + 25, "obsolete line folding in the header: \" 0\""},
        {"obs-fold with a tab, LF line ends", "HTTP/1.0 200 OK\nServer: a\n\tb\n\nhello",
         stream_end::clean, R::BROKEN, 200, "", 30, "obsolete line folding in the header: \"?b\""},
        {"line without a colon", ok + "Server\r\n\r\nhello", stream_end::clean, R::BROKEN, 200, "",
         ok.size() + 10, "header line without a colon: \"Server\""},
        {"empty field name", ok + ": x\r\n\r\nhello", stream_end::clean, R::BROKEN, 200, "",
         ok.size() + 7, "header line without a field name: \": x\""},
        {"Transfer-Encoding in an HTTP/1.0 answer",
         ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", stream_end::clean,
         R::BROKEN, 200, "", ok.size() + 30, "Transfer-Encoding in an HTTP/1.0 answer"},
        {"Transfer-Encoding in an HTTP/1.0 answer with Content-Length",
         ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nok", stream_end::clean,
         R::BROKEN, 200, "", ok.size() + 49, "Transfer-Encoding in an HTTP/1.0 answer"},
        {"blanks between the parts of the status line", "HTTP/1.1  \t200   OK\r\n\r\nok",
         stream_end::clean, R::WHOLE, 200, "ok", std::string::npos, ""},
        {"NUL bytes are body", ok + "Content-Length: 3\r\n\r\n" + std::string("a\0b", 3),
         stream_end::none, R::WHOLE, 200, std::string("a\0b", 3), std::string::npos, ""},
    };
    for (const response_case &c : cases) {
        for (bool byte_by_byte : {false, true}) {
            // The trace names the row and the feeding mode, so a failure shows which of the two
            // runs went wrong.
            SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? ", byte by byte" : ", whole"));
            outcome got = parse(c.response, c.end, byte_by_byte);
            EXPECT_EQ(got.verdict, c.verdict);
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.body, c.body);
            EXPECT_EQ(got.taken, c.taken == std::string::npos ? c.response.size() : c.taken);
            EXPECT_EQ(got.reason, c.reason);
        }
    }
}

TEST(NetHttpResponse, HeaderTooLongIsRefused)
{
    // After the 17-byte status line, "X: " and header_capacity more bytes push the header past its
    // capacity with no blank line ever arriving.
    std::string response = ok + "X: " + std::string(net_http_response::header_capacity, 'x');
    outcome got = parse(response, stream_end::clean, false);
    EXPECT_EQ(got.verdict, net_http_response::BROKEN);
    EXPECT_EQ(got.reason, "header longer than 16384 bytes");
}

TEST(NetHttpResponse, ARefusingSinkEndsTheResponse)
{
    net_http_response parser;
    // A limit of 4 against a 10-byte Content-Length body makes the sink refuse once body bytes
    // reach it.
    string_sink sink(4);
    const std::string response = ok + "Content-Length: 10\r\n\r\n0123456789";
    // Fed in one call; the body staying empty below shows the sink's first take_body brought more
    // than its four bytes.
    parser.feed(reinterpret_cast<const uint8_t *>(response.data()),
                static_cast<uint32_t>(response.size()), &sink);
    EXPECT_EQ(parser.verdict(), net_http_response::REFUSED);
    // begin_body ran with status 200 before the refusal, so the parser did reach the body.
    EXPECT_EQ(sink.began_with, 200);
    EXPECT_EQ(sink.body, "");
    // The sink says why; one that does not say could not store the bytes.
    EXPECT_EQ(parser.refusal(), net_http_body_sink::BODY_NOT_STORED);
    // Same four-byte limit, but this sink names its refusal, and the parser passes that reason on
    // instead of BODY_NOT_STORED.
    struct full_sink : string_sink {
        full_sink() : string_sink(4) {}
        refusal_value refusal() const override { return BODY_TOO_LARGE; }
    } full;
    // reset lets the same parser take the response again; the refusal that follows is the one the
    // new sink gives.
    parser.reset();
    parser.feed(reinterpret_cast<const uint8_t *>(response.data()),
                static_cast<uint32_t>(response.size()), &full);
    EXPECT_EQ(parser.verdict(), net_http_response::REFUSED);
    EXPECT_EQ(parser.refusal(), net_http_body_sink::BODY_TOO_LARGE);
    // A refusal leaves the phase at the body; it is not moved on to PHASE_DONE.
    EXPECT_EQ(parser.phase(), net_http_response::PHASE_BODY);
}

// The phase says where a response stopped, apart from how its body is framed.
TEST(NetHttpResponse, PhaseNamesWhereTheResponseStopped)
{
    using R = net_http_response;
    // Unlike the verdict table, these rows are fed in one call only, with the end of stream
    // applied as parse applies it.
    struct phase_case {
        const char *name;
        std::string response;
        stream_end end;
        R::verdict_value verdict;
        R::phase_value phase;
        R::framing_value framing;
    } cases[] = {
        {"nothing yet", "", stream_end::none, R::PENDING, R::PHASE_HEADER, R::FRAMING_NONE},
        {"inside the header", ok, stream_end::none, R::PENDING, R::PHASE_HEADER, R::FRAMING_NONE},
        {"cut inside the header", ok, stream_end::clean, R::CUT, R::PHASE_HEADER, R::FRAMING_NONE},
        {"no status line", "garbage\n", stream_end::none, R::BROKEN, R::PHASE_HEADER,
         R::FRAMING_NONE},
        {"inside the body", ok + "Content-Length: 3\r\n\r\na", stream_end::none, R::PENDING,
         R::PHASE_BODY, R::FRAMING_LENGTH},
        {"cut short of its length", ok + "Content-Length: 3\r\n\r\na", stream_end::clean, R::CUT,
         R::PHASE_BODY, R::FRAMING_LENGTH},
        {"bad chunk", ok11 + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", stream_end::none,
         R::BROKEN, R::PHASE_BODY, R::FRAMING_CHUNKED},
        {"whole by its length", ok + "Content-Length: 1\r\n\r\na", stream_end::none, R::WHOLE,
         R::PHASE_DONE, R::FRAMING_LENGTH},
        {"whole by the close", ok + "\r\na", stream_end::clean, R::WHOLE, R::PHASE_DONE,
         R::FRAMING_CLOSE},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", stream_end::none, R::WHOLE, R::PHASE_DONE,
         R::FRAMING_EMPTY},
    };
    for (const phase_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser per row, so no row inherits the state of the one before.
        net_http_response parser;
        string_sink sink;
        parser.feed(reinterpret_cast<const uint8_t *>(c.response.data()),
                    static_cast<uint32_t>(c.response.size()), &sink);
        if (c.end != stream_end::none) parser.end_of_stream(c.end == stream_end::clean);
        EXPECT_EQ(parser.verdict(), c.verdict);
        EXPECT_EQ(parser.phase(), c.phase);
        EXPECT_EQ(parser.body_framing(), c.framing);
        // header_done must agree with the phase: false while still in PHASE_HEADER, even for a
        // BROKEN or CUT header, and true in PHASE_BODY and PHASE_DONE.
        EXPECT_EQ(parser.header_done(), c.phase != R::PHASE_HEADER);
    }
}

TEST(NetHttpResponse, HeaderValuesAreFoundByNameAndNeverCut)
{
    net_http_response parser;
    const std::string response =
        "HTTP/1.0 301 Moved\r\nlocation:  http://b.example/x \r\nServer: s\r\n\r\n";
    parser.feed(reinterpret_cast<const uint8_t *>(response.data()),
                static_cast<uint32_t>(response.size()), nullptr);
    char value[64];
    ASSERT_TRUE(parser.header_value("Location", value, sizeof value));
    EXPECT_STREQ(value, "http://b.example/x");
    EXPECT_FALSE(parser.header_value("Location", value, 10));
    EXPECT_STREQ(value, "");
    EXPECT_FALSE(parser.header_value("X-None", value, sizeof value));
    // A name that runs over the status line into a field name is not matched, so the lookup
    // compares field names and not raw header text.
    EXPECT_FALSE(parser.header_value("HTTP/1.0 301 Moved\r\nlocation", value, sizeof value));
}
