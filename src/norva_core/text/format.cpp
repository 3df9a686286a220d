/*
 * Renders doubles, capability masks and quoted strings as text; each function returns a fresh
 * string and keeps no state.
 */
#include "format.hpp"

#include <cmath>

namespace norva::text {

std::string format_float(double v) {
    // NaN prints as "NaN" whatever its sign bit.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation without a precision gives the shortest text that round-trips.
    char buf[400];
    // 400 bytes fit the longest result: the negated smallest subnormal is "-0.", then 323 zeros
    // and "5", 326 characters in all.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string format_mask(std::uint8_t mask) {
    std::string bits;
    for (int bit = 7; bit >= 0; --bit) {
        // Leading zero bits are skipped, so for 5 the bits 2..0 give "101".
        if (!bits.empty() || (mask >> bit) & 1u) bits.push_back(((mask >> bit) & 1u) ? '1' : '0');
    }
    // Padding turns "101" into "0101", and turns mask 0, which leaves bits empty, into "0000".
    if (bits.size() < 4) bits.insert(0, 4 - bits.size(), '0');
    return bits;
}

std::string debug_quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    // Bytes are read unsigned, so bytes from 0x80 upward pass through unescaped.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\0':
                out.append("\\0");
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out.append("\\u{");
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace norva::text
