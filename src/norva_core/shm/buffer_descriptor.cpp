/*
 * Builds a descriptor's repr, rendering shape as a bracketed list such as [2, 3]; an empty shape
 * gives [].
 */
#include "buffer_descriptor.hpp"

#include "../text/format.hpp"
#include "texts.hpp"

namespace norva::shm {

std::string BufferDescriptor::repr() const {
    std::string dims = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) dims += ", ";
        dims += std::to_string(shape[i]);
    }
    dims += "]";
    return text::fmt(texts::kBufferDescriptorRepr, name, size, dims, dtype);
}

}  // namespace norva::shm
