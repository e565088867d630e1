// The command line: the four text options -t, -s, -a and -r, how the argument
// vector is read, the help request, the option errors with the usage text,
// and the splitting of -r into the recipient list.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace postwick {

// The option values; each is empty unless given, and the last one given wins.
struct Options {
  std::string text;        // -t, the body text
  std::string subject;     // -s
  std::string attachment;  // -a, the path of the file to attach; empty: none
  std::string recipients;  // -r, addresses separated by white space
};

// -h or -help (one or two dashes, with or without "=value").
struct HelpRequest {};

// One of "bad flag syntax: ARG", "flag provided but not defined: -NAME",
// "flag needs an argument: -NAME".
struct OptionError {
  std::string message;
};

using ParsedCommandLine = std::variant<Options, HelpRequest, OptionError>;

// Reads `args`, the arguments after the program path. Parsing stops at the
// first argument that is not an option (shorter than two bytes or not starting
// with "-") and after "--"; everything from there on is ignored. An option
// takes the next argument as its value whatever it looks like.
ParsedCommandLine parseOptions(std::span<const std::string_view> args);

// The nine-line usage text, headed "Usage of PROGRAM:".
std::string usageText(std::string_view programPath);

// The front end: parses argv[1..argc) and returns the options. On a help
// request writes the usage text to standard error and returns the exit status
// 0 in their place; on an option error writes the message, a line end and the
// usage text and returns 2. The caller ends the run with that status (after
// wiping the password it holds). argv[0] (argc >= 1) names the program in the
// usage text.
std::variant<Options, int> parseCommandLine(int argc, char** argv);

// The -r value cut at runs of Unicode white space, without empty elements;
// bytes that are not valid UTF-8 stay in their element.
std::vector<std::string> splitRecipients(std::string_view value);

}  // namespace postwick
