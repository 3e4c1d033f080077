// ditto [--rsrc|--norsrc] [--extattr|--noextattr] [--acl|--noacl] SOURCE DESTINATION
//
// Exit status 0 once the whole tree is copied; 1 with a message on standard error otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "ParentDeath.hpp"
#include "StandardOptions.hpp"
#include "TreeCopy.hpp"

namespace {

constexpr const char* help =
    "usage: ditto [--rsrc|--norsrc] [--extattr|--noextattr] [--acl|--noacl] SOURCE DESTINATION\n"
    "\n"
    "Copies the tree SOURCE to DESTINATION (created when missing) with modes, times, symbolic\n"
    "links as links, and, unless turned off, extended attributes and access control lists.\n"
    "\n"
    "Exit status: 0 once the whole tree is copied, 1 otherwise.\n";

}  // namespace

// Options may stand before, between or after the operands, and of two opposite flags the last one
// wins.
int main(int argc, char** argv) {
  // Comes first, so that the request is in place before any copying starts.
  ToolOptions::endWithParent();
  // Looks at the first argument only: in "ditto --acl --help" the second one is refused below as
  // an unknown option.
  if (auto answered = ToolOptions::answerStandardOption(argc, argv, "ditto", help)) {
    return *answered;
  }
  TreeCopy::Options options;
  std::vector<std::string> operands;
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "--rsrc") {
      options.resourceForks = true;
    } else if (argument == "--norsrc") {
      options.resourceForks = false;
    } else if (argument == "--extattr") {
      options.extendedAttributes = true;
    } else if (argument == "--noextattr") {
      options.extendedAttributes = false;
    } else if (argument == "--acl") {
      options.accessControlLists = true;
    } else if (argument == "--noacl") {
      options.accessControlLists = false;
    } else if (argument == "--") {
      // Everything after "--" is an operand, so "ditto -- -a b" copies a file named "-a".
      operands.insert(operands.end(), argv + index + 1, argv + argc);
      break;
    } else if (argument.size() > 1 && argument.front() == '-') {
      // A lone "-" does not get here, as the length test makes it an operand.
      std::cerr << "ditto: unknown option " << argument << "\n";
      return 1;
    } else {
      operands.push_back(argument);
    }
  }
  // Empty operands are refused here, before they become paths.
  if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
    std::cerr << "usage: ditto [--rsrc] [--extattr] [--acl] SOURCE DESTINATION\n";
    return 1;
  }
  // TreeCopy::Failure derives from std::runtime_error, so the handler below turns it, like other
  // standard exceptions, into a message and status 1.
  try {
    TreeCopy::copy(operands[0], operands[1], options);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ditto: " << error.what() << "\n";
    return 1;
  }
}
