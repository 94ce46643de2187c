// Where a fetch goes and whether a redirect may take it there: the pure target unit on tables.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "network/client/net_http_client.h"
#include "network/client/net_http_target.h"

namespace {

using T = net_http_target;

}  // namespace

// References resolved against the base http://a/b/c/d;p?q: the examples of RFC 3986,
// section 5.4, normal and abnormal, the fragment dropped. "g:h" (another scheme) and "http:g"
// (a scheme without a host, read strictly) lead nowhere a fetch can go.
TEST(NetHttpTarget, ReferencesResolveAsRfc3986Gives)
{
    // Not HTTPS, host a, port 80, path /b/c/d;p?q: the base URI the RFC examples resolve against.
    net_http_target base;
    ASSERT_TRUE(base.set(false, "a", 80, "/b/c/d;p?q"));
    struct resolution_case {
        const char *reference;
        const char *host;  // null: not followed
        const char *path;
    } cases[] = {
        // 5.4.1, normal examples
        {"g:h", nullptr, nullptr},
        {"g", "a", "/b/c/g"},
        {"./g", "a", "/b/c/g"},
        {"g/", "a", "/b/c/g/"},
        {"/g", "a", "/g"},
        {"//g", "g", "/"},
        {"?y", "a", "/b/c/d;p?y"},
        {"g?y", "a", "/b/c/g?y"},
        {"#s", "a", "/b/c/d;p?q"},
        {"g#s", "a", "/b/c/g"},
        {"g?y#s", "a", "/b/c/g?y"},
        {";x", "a", "/b/c/;x"},
        {"g;x", "a", "/b/c/g;x"},
        {"g;x?y#s", "a", "/b/c/g;x?y"},
        {"", "a", "/b/c/d;p?q"},
        {".", "a", "/b/c/"},
        {"./", "a", "/b/c/"},
        {"..", "a", "/b/"},
        {"../", "a", "/b/"},
        {"../g", "a", "/b/g"},
        {"../..", "a", "/"},
        {"../../", "a", "/"},
        {"../../g", "a", "/g"},
        // 5.4.2, abnormal examples
        {"../../../g", "a", "/g"},
        {"../../../../g", "a", "/g"},
        {"/./g", "a", "/g"},
        {"/../g", "a", "/g"},
        {"g.", "a", "/b/c/g."},
        {".g", "a", "/b/c/.g"},
        {"g..", "a", "/b/c/g.."},
        {"..g", "a", "/b/c/..g"},
        {"./../g", "a", "/b/g"},
        {"./g/.", "a", "/b/c/g/"},
        {"g/./h", "a", "/b/c/g/h"},
        {"g/../h", "a", "/b/c/h"},
        {"g;x=1/./y", "a", "/b/c/g;x=1/y"},
        {"g;x=1/../y", "a", "/b/c/y"},
        {"g?y/./x", "a", "/b/c/g?y/./x"},
        {"g?y/../x", "a", "/b/c/g?y/../x"},
        {"g#s/./x", "a", "/b/c/g"},
        {"g#s/../x", "a", "/b/c/g"},
        {"http:g", nullptr, nullptr},
    };
    for (const resolution_case &c : cases) {
        SCOPED_TRACE(c.reference);
        net_http_target to;
        // An ASSERT, so a reference accepted or refused wrongly ends the test instead of comparing
        // fields of a target that should not exist.
        ASSERT_EQ(base.follow(c.reference, &to), c.host != nullptr);
        // Refused rows end here, with nothing to compare.
        if (c.host == nullptr) continue;
        EXPECT_FALSE(to.https);
        EXPECT_STREQ(to.host, c.host);
        // The port stays 80 in every row, even for "//g", which changes the host but names no
        // port.
        EXPECT_EQ(to.port, 80);
        EXPECT_STREQ(to.path, c.path);
    }
    // A query alone keeps the document and replaces its query.
    net_http_target page;
    ASSERT_TRUE(page.set(false, "a", 80, "/dir/page.html?x=1"));
    net_http_target to;
    // A query-only reference keeps the base path and swaps only its query: "?x=1" becomes
    // "?page=2".
    ASSERT_TRUE(page.follow("?page=2", &to));
    EXPECT_STREQ(to.path, "/dir/page.html?page=2");
    // A path that does not fit after resolution is refused, never cut.
    const std::string longest = "/" + std::string(net_http_target::path_capacity - 2, 'p');
    ASSERT_TRUE(page.follow(longest.c_str(), &to));
    EXPECT_EQ(std::string(to.path), longest);
    // One more letter, or an empty query added by "?", makes the path one character too long, and
    // follow returns false.
    EXPECT_FALSE(page.follow((longest + "p").c_str(), &to));
    EXPECT_FALSE(page.follow((longest + "?").c_str(), &to));
    // The reference itself is longer than the room, but removing "/x/.." leaves longest, so the
    // length that counts is that of the resolved path.
    EXPECT_TRUE(page.follow(("/x/.." + longest).c_str(), &to));
}

// At most 5 redirects, never from HTTPS to HTTP, the path must fit the caller's room; the
// count is judged first (a sixth redirect goes nowhere, wherever it leads).
TEST(NetHttpTarget, RedirectRuleAndItsWords)
{
    net_http_target plain;
    net_http_target secure;
    // plain and secure differ only in scheme and port, so each row isolates the rule it names.
    ASSERT_TRUE(plain.set(false, "a.example", 80, "/dir/doc.html"));
    ASSERT_TRUE(secure.set(true, "a.example", 443, "/dir/doc.html"));
    struct redirect_case {
        const char *name;
        const net_http_target &from;
        const char *location;
        // Redirects already followed before this one: 4 makes this the fifth, 5 the sixth.
        int followed;
        // The most characters the new path may have: "/12345" fits a room of 6, "/123456" does
        // not.
        size_t path_room;
        T::redirect_verdict verdict;
        const char *path;   // of `next`, with REDIRECT_FOLLOW
        const char *words;  // describe_redirect
    } cases[] = {
        {"followed", plain, "/next", 0, 127, T::REDIRECT_FOLLOW, "/next", ""},
        {"the fifth", plain, "/next", 4, 127, T::REDIRECT_FOLLOW, "/next", ""},
        {"the sixth", plain, "/next", 5, 127, T::REDIRECT_TOO_MANY, nullptr,
         "more than 5 redirects"},
        {"the sixth, to nowhere", plain, "ftp://b.example/", 5, 127, T::REDIRECT_TOO_MANY, nullptr,
         "more than 5 redirects"},
        {"another scheme", plain, "ftp://b.example/", 0, 127, T::REDIRECT_UNREADABLE, nullptr,
         "cannot follow Location \"ftp://b.example/\""},
        {"no Location", plain, "", 0, 127, T::REDIRECT_UNREADABLE, nullptr,
         "cannot follow Location \"\""},
        {"HTTPS to HTTP", secure, "http://a.example/x", 0, 127, T::REDIRECT_TO_PLAIN_HTTP, nullptr,
         "redirect from HTTPS to HTTP refused: http://a.example/x"},
        {"HTTPS to HTTPS", secure, "/x", 0, 127, T::REDIRECT_FOLLOW, "/x", ""},
        {"HTTP to HTTPS", plain, "https://a.example/x", 0, 127, T::REDIRECT_FOLLOW, "/x", ""},
        {"path exactly fits", plain, "/12345", 0, 6, T::REDIRECT_FOLLOW, "/12345", ""},
        {"path one over", plain, "/123456", 0, 6, T::REDIRECT_PATH_TOO_LONG, nullptr,
         "redirect to a path longer than 6 characters"},
    };
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.name);
        net_http_target next;
        // next is filled first, so the check below shows that any verdict but REDIRECT_FOLLOW
        // leaves it as it was.
        ASSERT_TRUE(next.set(false, "unchanged", 1, "/unchanged"));
        EXPECT_EQ(c.from.redirect(c.location, c.followed, c.path_room, &next), c.verdict);
        EXPECT_STREQ(next.path, c.path != nullptr ? c.path : "/unchanged");
        char words[256];
        // Filling with '#' keeps a buffer that describe_redirect never wrote from passing as the
        // empty string expected after REDIRECT_FOLLOW.
        memset(words, '#', sizeof words);
        // The words come from the verdict, the Location and the room alone; REDIRECT_FOLLOW gives
        // an empty string.
        T::describe_redirect(c.verdict, c.location, c.path_room, words, sizeof words);
        EXPECT_STREQ(words, c.words);
    }
}

// One function words every outcome, for netbench's summary and for the fetcher's log; the
// facts (not the cause's text) say whether a cut came short of the Content-Length.
TEST(NetHttpTarget, OutcomesInWords)
{
    using C = net_http_client;
    using R = net_http_response;
    // The last two numbers, 5 and 30, match the "cut at 5 of 30 bytes" cause; with PHASE_BODY and
    // FRAMING_LENGTH this stop point is what earns the Content-Length wording in the first row.
    const R::stop_point short_body = {R::PHASE_BODY, R::FRAMING_LENGTH, 5, 30};
    // Stopped in the header, so there is no framing and both counts are 0.
    const R::stop_point in_header = {R::PHASE_HEADER, R::FRAMING_NONE, 0, 0};
    const R::stop_point chunked = {R::PHASE_BODY, R::FRAMING_CHUNKED, 3, 0};
    struct outcome_case {
        int outcome;
        R::stop_point where;
        const char *cause;
        const char *summary;
        const char *log;
    } cases[] = {
        {C::RESPONSE_CUT, short_body, "cut at 5 of 30 bytes",
         "h:81: the response ended short of its Content-Length (cut at 5 of 30 bytes)",
         "response cut short (cut at 5 of 30 bytes)"},
        // A cause that reads like one is not the fact.
        {C::RESPONSE_CUT, in_header, "cut at 5 of 30 bytes", "h:81: cut at 5 of 30 bytes",
         "response cut short (cut at 5 of 30 bytes)"},
        {C::RESPONSE_CUT, chunked, "cut inside the chunked body after 3 bytes",
         "h:81: cut inside the chunked body after 3 bytes",
         "response cut short (cut inside the chunked body after 3 bytes)"},
        {C::RESPONSE_TIMED_OUT, short_body, "nothing came for 30 s (5 bytes so far)",
         "h:81: nothing came within the answer time-out (nothing came for 30 s (5 bytes so far))",
         "no answer in time (nothing came for 30 s (5 bytes so far))"},
        {C::RESPONSE_TLS_FAILED, in_header, "TLS: name mismatch", "h:81: TLS: name mismatch",
         "TLS: name mismatch"},
        {C::RESPONSE_TOO_LARGE, short_body, "too large: the body exceeds 65536 bytes",
         "h:81: too large: the body exceeds 65536 bytes",
         "response too large (too large: the body exceeds 65536 bytes)"},
        {C::RESPONSE_INVALID, in_header, "no HTTP/1.x status line: \"x\"",
         "h:81: no HTTP/1.x status line: \"x\"", "response not readable (no HTTP/1.x status line: \"x\")"},
        {C::RESPONSE_NOT_TAKEN, short_body, "cannot write f.tmp: No space left on device",
         "h:81: cannot write f.tmp: No space left on device",
         "file not written (cannot write f.tmp: No space left on device)"},
        {C::RESPONSE_FAILED, short_body, "reset by the peer after 40 bytes",
         "h:81: reset by the peer after 40 bytes", "connection failed (reset by the peer after 40 bytes)"},
        {C::RESPONSE_FAILED, in_header, "", "h:81: ", "connection failed"},
        {C::RESPONSE_NONE, in_header, "", "no response from h:81", "no response"},
    };
    for (const outcome_case &c : cases) {
        // Several rows share an outcome, so the cause text is added to tell them apart in a
        // failure.
        SCOPED_TRACE(std::to_string(c.outcome) + ": " + c.cause);
        char out[512];
        // The summary voice puts host and port first as "h:81: " before the cause; for
        // RESPONSE_NONE it says "no response from h:81" instead.
        C::describe_outcome(c.outcome, c.where, c.cause, C::VOICE_SUMMARY, "h", 81, out, sizeof out);
        EXPECT_STREQ(out, c.summary);
        // The log voice leaves out host and port and puts a label before the cause in parentheses;
        // an empty cause gives the label alone, and RESPONSE_TLS_FAILED gives the cause alone.
        C::describe_outcome(c.outcome, c.where, c.cause, C::VOICE_LOG, "h", 81, out, sizeof out);
        EXPECT_STREQ(out, c.log);
    }
}
