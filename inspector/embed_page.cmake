# Writes OUTPUT: the C++ file whose inspector_page() returns the bytes of
# INPUT (inspector/page.html) unchanged. The build runs it whenever the page
# changes. The bytes go in as a char array: a string literal would meet
# MSVC's length limits and need a delimiter the page never holds.
file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "embed_page: ${INPUT} is empty")
endif()
# 16 bytes to a line, each one a '\xNN' character.
string(REPEAT "[0-9a-f][0-9a-f]" 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Generated from inspector/page.html by inspector/embed_page.cmake: edit the page.
#include \"inspector/page.hpp\"

namespace orvantis::inspector {
namespace {

constexpr char kPage[] = {
${bytes}
};

}  // namespace

std::string_view inspector_page() { return {kPage, sizeof kPage}; }

}  // namespace orvantis::inspector
")
