// Reading the heads that devices send, and the bodies they answer with.
#include "cast/http_head.h"

#include <gtest/gtest.h>

namespace cast {
namespace {

// head_end gives the offset just past the blank line: the request line is 16 bytes, "Host: x\r\n"
// brings it to 25, and the blank "\r\n" makes 27. Bare \n endings count (15 + 1 = 16), and a line
// of only spaces and tabs is blank (16 + 6 + 5 = 27). Even an empty first line is taken as the
// request line, so "\r\n\r\n" ends at 4.
TEST(HttpHead, TheHeadEndsAtTheFirstBlankLineAfterTheRequestLine) {
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n\r\nbody"), 27u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\n\n"), 16u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nA: b\r\n  \t\r\n"), 27u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  EXPECT_EQ(head_end("\r\n\r\n"), 4u);
}

TEST(HttpHead, RequestHeads) {
  auto r = parse_request_head(
      "GET   /tok/film.mp4?x=1  HTTP/1.1\r\nRange: bytes=0-1\r\nrange: bytes=5-\r\n Range : bytes=9-\r\n"
      "  GetCaptionInfo.Sec : 1\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/tok/film.mp4?x=1");
  EXPECT_EQ(r->range, "bytes=5-");  // the last "range" header; a name with spaces around is not one
  // The caption header counts even with spaces before its name and before its colon, unlike Range.
  EXPECT_TRUE(r->caption_request);

  r = parse_request_head("HEAD /t/x HTTP/1.1\r\nHost: a\r\n");  // the head without its blank line
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "HEAD");
  EXPECT_FALSE(r->range);
  EXPECT_FALSE(r->caption_request);

  EXPECT_FALSE(parse_request_head(""));
  EXPECT_FALSE(parse_request_head(std::string("GET /\xff HTTP/1.1\r\n\r\n")));  // not text
  std::string many = "GET / HTTP/1.1\r\n";
  // One header line more than max_head_lines, besides the request line, is refused, as is a head
  // longer than max_head_bytes.
  for (std::size_t i = 0; i <= max_head_lines; ++i) many += "X: y\r\n";
  EXPECT_FALSE(parse_request_head(many + "\r\n"));
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nX: " + std::string(max_head_bytes, 'a') + "\r\n\r\n"));
}

// Repeated Content-Length headers are accepted when they agree, whatever their case. The bad list
// covers disagreeing, negative or overflowing lengths, a transfer coding other than chunked, a
// four-digit status, versions other than HTTP/1.x, a line without a colon and an empty head.
TEST(HttpHead, ResponseHeads) {
  auto r = parse_response_head("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nCONTENT-LENGTH: 12\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, 12u);
  EXPECT_FALSE(r->chunked);
  r = parse_response_head("HTTP/1.0 500\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->chunked);
  for (const char* bad : {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                          "HTTP/2 200\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", ""})
    EXPECT_FALSE(parse_response_head(bad)) << bad;
}

TEST(HttpHead, ChunkedBodies) {
  ChunkedDecoder d(100);
  // Input may arrive cut anywhere. A chunk extension after ';' and the trailer lines are skipped,
  // and only the blank line after the trailers gives done.
  EXPECT_EQ(d.feed("5;ext=1\r\nhel"), ChunkedDecoder::State::more);
  EXPECT_EQ(d.feed("lo\r\n6\r\n world\r\n0\r\nTrailer: x\r\n"), ChunkedDecoder::State::more);
  EXPECT_EQ(d.feed("\r\n"), ChunkedDecoder::State::done);
  EXPECT_EQ(d.body(), "hello world");

  EXPECT_EQ(ChunkedDecoder(100).feed("65\r\n"), ChunkedDecoder::State::too_large);  // 101 bytes
  EXPECT_EQ(ChunkedDecoder(100).feed("zz\r\n"), ChunkedDecoder::State::bad);
  // The two data bytes must be followed by CRLF; here they are followed by X.
  EXPECT_EQ(ChunkedDecoder(100).feed("2\r\nabX\r\n"), ChunkedDecoder::State::bad);
  // Seventeen hex digits overflow a 64-bit size, which is refused as bad rather than wrapped.
  EXPECT_EQ(ChunkedDecoder(100).feed("fffffffffffffffff\r\n"), ChunkedDecoder::State::bad);
  EXPECT_EQ(ChunkedDecoder(100).feed(std::string(5000, '1')), ChunkedDecoder::State::bad);  // a size line without end
}

}  // namespace
}  // namespace cast
