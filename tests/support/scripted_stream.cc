/*
 * Plays a scripted SMTP peer in memory. The constructor turns the transcript into steps, and
 * reads, writes and the TLS switch then move one shared position, next_ and offset_, through them.
 * A call that does not fit the current step records a test failure and also returns an error, so
 * the client under test stops instead of hanging. Scripted stalls and resets return errors without
 * failing the test.
 */
#include "support/scripted_stream.h"

#include <utility>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace postwick::testing {

ScriptedStream::ScriptedStream(std::string_view script, bool secure) : secure_(secure) {
  while (!script.empty()) {
    std::size_t end = script.find('\n');
    end = end == std::string_view::npos ? script.size() : end + 1;
    std::string_view entry = script.substr(0, end);
    script.remove_prefix(end);
    Kind kind;
    std::string_view bytes;
    if (entry.substr(0, 3) == "S: ") {
      kind = Kind::kServer;
      bytes = entry.substr(3);
    } else if (entry.substr(0, 3) == "C: ") {
      kind = Kind::kClient;
      bytes = entry.substr(3);
    } else if (entry == "TLS\n") {
      kind = Kind::kTls;
    } else if (entry == "STALL\n") {
      kind = Kind::kStall;
    } else if (entry == "RESET\n") {
      kind = Kind::kReset;
    } else {
      ADD_FAILURE() << "bad script entry: " << entry;
      continue;
    }
    // Neighbouring lines of one side become one step, so "S: 250-a\r\n" and "S: 250 b\r\n" make 16
    // bytes that a single large enough read returns together.
    bool joins = (kind == Kind::kServer || kind == Kind::kClient) && !steps_.empty() && steps_.back().kind == kind;
    if (joins) {
      steps_.back().bytes.append(bytes);
    } else {
      steps_.push_back(Step{kind, std::string(bytes)});
    }
  }
}

Result<std::size_t> ScriptedStream::readSome(char* data, std::size_t size, const Deadline& deadline) {
  if (closes_ > 0) return makeError("read from scripted peer: connection already closed");
  // Stepping over the reset before the end check lets server bytes behind it still be read, and
  // makes a trailing RESET read as end of stream.
  if (!finished() && steps_[next_].kind == Kind::kReset) {
    reset_ = true;
    ++next_;
  }
  if (finished()) return std::size_t{0};
  Step& step = steps_[next_];
  // The position stays on the stall, so each later read waits for its own deadline too and
  // finished() remains false.
  if (step.kind == Kind::kStall) {
    std::this_thread::sleep_until(deadline.at);
    return makeError(std::string(deadline.timeoutText));
  }
  if (step.kind != Kind::kServer) {
    ADD_FAILURE() << "the client reads, but the script waits for the client to send: "
                  << step.bytes.substr(offset_) << (step.kind == Kind::kTls ? "(TLS switch)" : "");
    return makeError("scripted peer: read out of turn");
  }
  std::size_t count = std::min(size, step.bytes.size() - offset_);
  std::memcpy(data, step.bytes.data() + offset_, count);
  offset_ += count;
  if (offset_ == step.bytes.size()) {
    ++next_;
    offset_ = 0;
  }
  return count;
}

Status ScriptedStream::writeBlock(std::string_view bytes, const Deadline& deadline) {
  writingBlock_ = true;
  return writeAll(bytes, deadline);
}

Status ScriptedStream::writeAll(std::string_view bytes, const Deadline&) {
  if (closes_ > 0) return makeError("write to scripted peer: connection already closed");
  // Logged before any matching, so received() also holds bytes of writes that then fail.
  received_.append(bytes);
  writes_.push_back(bytes.size());
  blockWrites_.push_back(std::exchange(writingBlock_, false));
  while (!bytes.empty()) {
    // Only looks at the reset without passing it; reset_ keeps later writes failing, and the next
    // read moves on.
    if (!reset_ && !finished() && steps_[next_].kind == Kind::kReset) reset_ = true;
    if (reset_) return makeError("write to scripted peer: connection reset by peer");
    if (finished()) return makeError("write to scripted peer: broken pipe");
    Step& step = steps_[next_];
    if (step.kind != Kind::kClient) {
      ADD_FAILURE() << "the client sends " << bytes << "but the script has the server speak next: "
                    << step.bytes.substr(offset_);
      return makeError("scripted peer: write out of turn");
    }
    // A line may arrive in pieces: after a write of "EHLO ", offset_ is 5 and the next write is
    // compared from "localhost\r\n".
    std::string_view expected = std::string_view(step.bytes).substr(offset_);
    std::size_t count = std::min(expected.size(), bytes.size());
    if (bytes.substr(0, count) != expected.substr(0, count)) {
      ADD_FAILURE() << "client sent: " << bytes << "script wants: " << expected;
      return makeError("scripted peer: unexpected client bytes");
    }
    bytes.remove_prefix(count);
    offset_ += count;
    if (offset_ == step.bytes.size()) {
      ++next_;
      offset_ = 0;
    }
  }
  return {};
}

Status ScriptedStream::startTls(const TlsSettings& settings, const Deadline&) {
  // Server bytes scripted before the switch must have been read completely, or this step is not
  // yet current.
  if (finished() || steps_[next_].kind != Kind::kTls) {
    ADD_FAILURE() << "unexpected TLS switch";
    return makeError("scripted peer: TLS switch out of turn");
  }
  ++next_;
  tlsServerName_ = settings.serverName;
  secure_ = true;
  return {};
}

Status ScriptedStream::close() {
  ++closes_;
  return {};
}

}  // namespace postwick::testing
