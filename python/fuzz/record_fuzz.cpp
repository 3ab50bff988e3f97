// libFuzzer target of the preconditioner record decoder: any input either
// fails cleanly or decodes to a record whose encoding decodes again to the
// same record (the encoding is stable under a second round).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace _tesmar::record;
  Record rec;
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  if (decode(in, rec) != Failure::None) return 0;
  const Bytes once = encode(rec);
  Record again;
  if (decode(once, again) != Failure::None) std::abort();
  if (encode(again) != once) std::abort();
  return 0;
}
