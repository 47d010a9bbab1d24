// gzip compression of whole answers, for clients that accept it.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::hmcsim {

// `data` as one gzip member (fast level); empty on the (unexpected) failure.
std::string GzipCompress(std::string_view data);

}  // namespace vantrel::hmcsim
