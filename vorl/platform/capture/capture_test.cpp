// Routing of write_out/write_err and the standard streams per thread.
#include "vorl/platform/capture/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorl::capture {
namespace {

// Exercises the per-thread routing from both ends: what lands in an installed Buffer, and what
// reaches the descriptors when no Scope is active. Captured text is read back as a copy of `data`
// made under the mutex, which is the whole output only while nothing has moved to the ring; the
// bounded tests go through take() instead. Uncaptured text is caught by swapping a descriptor for
// a pipe. install_std_streams() has no undo, so later tests in the same process run with the
// routed streams.
std::string contents(const std::shared_ptr<Buffer>& buffer) {
  std::lock_guard lock(buffer->mutex);
  return buffer->data;
}

// Points `fd` at a pipe while alive; read() returns what was written.
class Redirect {
 public:
  // Nothing drains the pipe until read(), so a test must write less than the pipe holds or its
  // write blocks.
  explicit Redirect(int fd) : fd_(fd) {
    EXPECT_EQ(::pipe(pipe_), 0);
    // The duplicate keeps the original target open while `fd_` refers to the pipe; restore() needs
    // it to swap back.
    saved_ = ::dup(fd_);
    ::dup2(pipe_[1], fd_);
  }
  ~Redirect() { restore(); ::close(pipe_[0]); }
  std::string read() {
    // Restoring first closes both write ends, the one at `fd_` and pipe_[1]. With either still
    // open, the loop below would block on the drained pipe instead of seeing end of file.
    restore();
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(pipe_[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  void restore() {
    // -1 marks the swap as undone, so the destructor's call after read() does not close descriptor
    // numbers that may since have been reused.
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int fd_;
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Capture, ScopeCollectsBothStreamsInOrderAndRestoresNesting) {
  EXPECT_EQ(current(), nullptr);
  auto outer = std::make_shared<Buffer>();
  auto inner = std::make_shared<Buffer>();
  {
    Scope a(outer);
    EXPECT_EQ(current(), outer);
    write_out("one ");
    write_err("two ");
    {
      Scope b(inner);
      EXPECT_EQ(current(), inner);
      write_err("inner");
    }
    EXPECT_EQ(current(), outer);
    write_out("three");
  }
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(contents(outer), "one two three");
  EXPECT_EQ(contents(inner), "inner");
}

TEST(Capture, WithoutScopeWritesGoToTheDescriptors) {
  Redirect out(STDOUT_FILENO);
  Redirect err(STDERR_FILENO);
  write_out("to stdout\n");
  write_err("to stderr\n");
  // read() puts the descriptor back before the comparison runs, so a failure message does not
  // vanish into the pipe.
  EXPECT_EQ(out.read(), "to stdout\n");
  EXPECT_EQ(err.read(), "to stderr\n");
}

TEST(Capture, StdStreamsFollowTheThreadsRouting) {
  install_std_streams();
  install_std_streams();  // a second call changes nothing
  auto buffer = std::make_shared<Buffer>();
  {
    Scope scope(buffer);
    std::cout << "answer " << 42 << std::endl;
    std::cerr << "warned" << '\n';
    std::clog << "logged\n";
  }
  EXPECT_EQ(contents(buffer), "answer 42\nwarned\nlogged\n");

  // Redirecting after the install works because the stream buffers hold only a descriptor number
  // and write to whatever it refers to at that moment.
  Redirect out(STDOUT_FILENO);
  Redirect err(STDERR_FILENO);
  std::cout << "plain " << 7 << std::endl;
  std::cerr << "plain error\n";
  EXPECT_EQ(out.read(), "plain 7\n");
  EXPECT_EQ(err.read(), "plain error\n");
  // A failed route() would have come back as eof or a short count and set badbit on the stream.
  EXPECT_TRUE(std::cout.good());
}

TEST(Capture, ParallelThreadsKeepTheirOutputApart) {
  install_std_streams();
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::shared_ptr<Buffer>> buffers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) buffers.push_back(std::make_shared<Buffer>());
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, buffer = buffers[static_cast<std::size_t>(t)]] {
      Scope scope(buffer);
      for (int i = 0; i < kLines; ++i) {
        // Alternating the two paths shows that neither holds text back: a delayed std::cout line
        // would land after the write_err line that follows it.
        if (i % 2 == 0) std::cout << "thread " << t << " line " << i << '\n';
        else write_err("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
    EXPECT_EQ(contents(buffers[static_cast<std::size_t>(t)]), expected) << "thread " << t;
  }
}

TEST(Capture, ThreadsSharingABufferNeverSplitAPiece) {
  auto buffer = std::make_shared<Buffer>();
  const std::string a(1000, 'a');
  const std::string b(1000, 'b');
  auto writer = [&](const std::string& piece) {
    // Each thread installs the shared buffer itself, since routing is thread-local.
    Scope scope(buffer);
    for (int i = 0; i < 200; ++i) write_out(piece);
  };
  std::thread ta(writer, std::cref(a));
  std::thread tb(writer, std::cref(b));
  ta.join();
  tb.join();
  const std::string data = contents(buffer);
  // Two threads times 200 pieces of 1000 bytes. Fatal on mismatch, because the loop below takes
  // full 1000-byte views.
  ASSERT_EQ(data.size(), 400u * 1000u);
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    const std::string_view piece(data.data() + at, 1000);
    EXPECT_TRUE(piece == a || piece == b) << "piece at " << at << " is mixed";
  }
}

TEST(Capture, NewThreadsDoNotInheritTheRouting) {
  auto buffer = std::make_shared<Buffer>();
  Scope scope(buffer);
  // Starts non-null, so the null seen at the end must have come from the child.
  std::shared_ptr<Buffer> seen_by_child = buffer;
  std::thread([&] { seen_by_child = current(); }).join();
  EXPECT_EQ(seen_by_child, nullptr);
}

TEST(Capture, WriteAllReportsAFailingDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(200000, 'x');  // more than a pipe holds: several partial writes
  std::string received;
  // The reader has to run alongside write_all(), which blocks once the pipe is full.
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(fds[1], big));
  ::close(fds[1]);
  // The reader ends only at end of file, so the write end must be closed before this join.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, big);

  // Every write to /dev/full fails with ENOSPC.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(write_all(full, "x"));
  EXPECT_EQ(errno, ENOSPC);
  ::close(full);
}

// A bounded buffer keeps its first half of the limit and the latest bytes for
// the other half, whatever the sizes and the wrap-around of the writes.
TEST(Capture, ABoundedBufferKeepsTheBeginningAndTheEnd) {
  struct Case {
    std::size_t limit;
    std::vector<std::string> writes;
    std::string kept_head;  // before the note
    std::size_t omitted;    // 0: no note
    std::string kept_tail;  // after the note
    // Takes the line of the row that initializes the Case, so a failure names its table entry.
    int line = __builtin_LINE();
  };
  // Traced for limit 8 and "abcdefgh", "ijk", "lmn": the head keeps "abcd" and the ring gets
  // "efgh". "ijk" makes it "ijkh" with start 3, then "lmn" wraps to "mnkl" with start 2, read out
  // as "klmn" with 6 bytes omitted.
  const std::vector<Case> cases = {
      {0, {"abc", "defgh"}, "abcdefgh", 0, ""},           // no bound
      {8, {"abcd", "efgh"}, "abcdefgh", 0, ""},           // exactly at the bound
      {8, {"abcdefghi"}, "abcd", 1, "fghi"},              // one write over it
      {8, {"abcdef", "ghij"}, "abcd", 2, "ghij"},         // the surplus of the head moves to the end
      {8, {"ab", "cdefghij"}, "abcd", 2, "ghij"},         // the head is filled from the write
      {8, {"abcdefgh", "i", "j", "k"}, "abcd", 3, "hijk"},  // single bytes wrap the ring
      {8, {"abcdefgh", "ijk", "lmn"}, "abcd", 6, "klmn"},   // pieces wrap the ring
      {8, {"abcdefgh", "ijk", "lmnopqrstu"}, "abcd", 13, "rstu"},  // a write larger than the ring
      {7, {"abcdefgh"}, "abc", 1, "efgh"},                 // an odd bound gives the end the extra byte
      {1, {"ab", "c"}, "", 2, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    auto buffer = std::make_shared<Buffer>();
    buffer->limit = c.limit;
    {
      Scope scope(buffer);
      for (const std::string& w : c.writes) write_out(w);
    }
    // Taken only after the last write_out(), which locks the same non-recursive mutex.
    std::lock_guard lock(buffer->mutex);
    EXPECT_LE(buffer->data.size() + buffer->tail.size(), c.limit == 0 ? std::size_t(-1) : c.limit);
    std::string expected = c.kept_head;
    if (c.omitted != 0) {
      expected += "\n[... " + std::to_string(c.omitted) + " bytes of output left out: at most " +
                  std::to_string(c.limit) + " bytes are kept, the first and the last half; hint ...]\n" + c.kept_tail;
    }
    EXPECT_EQ(buffer->take("hint"), expected);
    // Taking empties the buffer for the next use.
    EXPECT_EQ(buffer->take("hint"), "");
  }
}

// Much more output than the bound: the memory held stays at the bound.
TEST(Capture, ABoundedBufferStaysWithinItsLimit) {
  auto buffer = std::make_shared<Buffer>();
  buffer->limit = 1000;
  {
    Scope scope(buffer);
    for (int i = 0; i < 100000; ++i) write_out("line " + std::to_string(i) + "\n");
  }
  std::lock_guard lock(buffer->mutex);
  // Capacity, not size, is the memory held: `data` can grow towards the full limit before its
  // surplus moves to the ring, and shrinking it keeps the allocation. The bound leaves room for
  // string growth.
  EXPECT_LE(buffer->data.capacity() + buffer->tail.capacity(), 4000u);
  const std::string out = buffer->take();
  EXPECT_TRUE(out.starts_with("line 0\nline 1\n")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("line 99998\nline 99999\n")) << out.substr(out.size() - 40);
  EXPECT_NE(out.find(" bytes of output left out: at most 1000 bytes are kept, the first and the last half ...]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vorl::capture
