// An in-memory SMTP server for dialogue tests, scripted as a wire transcript:
//
//   "S: 220 mx ESMTP\r\n"      bytes the server sends (through the line end)
//   "C: EHLO localhost\r\n"    bytes the client must send, compared exactly
//   "TLS\n"                    the client switches to TLS here
//   "STALL\n"                  the server goes silent: reads wait for the deadline
//   "RESET\n"                  the server resets the connection: from here every
//                              write fails, while the server bytes scripted after
//                              it (sent before the reset) can still be read
//
// Server bytes after client lines are readable only once those client bytes
// have arrived; server lines written back to back arrive together, so early
// or pipelined bytes are scripted by placing them before the client's line.
// The end of the script is the server closing the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "transport.h"

namespace postwick::testing {

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::string_view script, bool secure = false);

  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline& deadline) override;
  Status writeAll(std::string_view bytes, const Deadline& deadline) override;
  Status writeBlock(std::string_view bytes, const Deadline& deadline) override;
  Status startTls(const TlsSettings& settings, const Deadline& deadline) override;
  bool secure() const override { return secure_; }
  Status close() override;

  // Whether every step of the script has been played and checked.
  bool finished() const { return next_ == steps_.size(); }
  bool closed() const { return closes_ > 0; }
  int closes() const { return closes_; }
  // Everything the client wrote, and the size of each writeAll call.
  const std::string& received() const { return received_; }
  const std::vector<std::size_t>& writes() const { return writes_; }
  // For each write, whether it came through writeBlock (more bytes follow).
  const std::vector<bool>& blockWrites() const { return blockWrites_; }
  // The server name of the last STARTTLS switch.
  const std::string& tlsServerName() const { return tlsServerName_; }

 private:
  enum class Kind { kServer, kClient, kTls, kStall, kReset };
  struct Step {
    Kind kind;
    std::string bytes;
  };

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;  // bytes of steps_[next_] already played or matched
  bool secure_;
  int closes_ = 0;
  std::string received_;
  std::vector<std::size_t> writes_;
  std::vector<bool> blockWrites_;
  bool writingBlock_ = false;
  bool reset_ = false;
  std::string tlsServerName_;
};

}  // namespace postwick::testing
