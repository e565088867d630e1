// The fuzz targets' reading of their input: bytes taken front to back, each
// choice of a run made from the next of them. Past the input's end every byte
// is 0, the first choice of each table, so short inputs still run whole.
#pragma once

#include <cstddef>
#include <string_view>

class InputReader {
 public:
  explicit InputReader(std::string_view input) : input_(input) {}
  unsigned byte() {
    if (input_.empty()) return 0;
    const auto value = static_cast<unsigned char>(input_.front());
    input_.remove_prefix(1);
    return value;
  }
  std::string_view take(std::size_t most) {
    const std::string_view taken = input_.substr(0, most);
    input_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view rest() const { return input_; }

 private:
  std::string_view input_;
};
