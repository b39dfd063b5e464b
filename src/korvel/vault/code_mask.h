// Code masking: the body with every code span and code block blanked out, so that link and tag
// scanners never see what a reader sees as code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::vault {

// `body` with the bytes of every inline code span (backticks included) and of every code block,
// fenced or indented (fences, info string and line ends included), replaced by ASCII spaces.
// Same length in bytes; everything else, HTML included, is kept.
std::string mask_code(std::string_view body);

// The CommonMark parser keeps its buffers in 32-bit sizes and aborts the process past them; a
// body longer than this is not parsed as markdown at all (nothing is masked, no markdown link is
// found), which only ever concerns a file of a gigabyte.
inline constexpr std::size_t kMaxMarkdownBytes = std::size_t{1} << 30;

}  // namespace korvel::vault
