// The broker program: one data broker per URI (see VyxDataBroker).
#include "VyxDataBroker.h"

#include "vyx/VyxLogger.h"

#include <malloc.h>

#include <exception>
#include <iostream>

namespace {

// Samples of a stream imported from another broker arrive in blocks of the middleware as large as the
// sample, and a forwarded sample's copy is as large too. The C library maps a block of more than 32 MiB
// afresh every time (its threshold for mapping stops there), and every page of a fresh mapping costs a page
// fault when first written: at 32 MiB that is most of what a sample costs, and more than the rate of a
// camera allows. In the heap the blocks let go of are reused as they are; the heap keeps up to
// RETAINED_HEAP of free memory at its top for that (samples waiting for importers are bounded, so is the
// heap), and one arena holds blocks of any size.
constexpr int RETAINED_HEAP = 512 << 20;

void KeepLargeBlocksInTheHeap() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, RETAINED_HEAP);
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
  KeepLargeBlocksInTheHeap();
  int status = 1;
  VyxDataBroker broker;
  try {
    switch (broker.Init(argc, argv)) {
      case 0:
        status = broker.Run() ? 0 : 1;
        break;
      case 1:
        status = 0;
        break;
      default:
        status = 1;
        break;
    }
  } catch (const std::exception& e) {
    if (broker.get_logger() != nullptr) {
      vyx::VyxLogger::WriteToLogger(broker.get_logger(), 4, std::string("VyxBroker: EXCEPTION: ") + e.what());
    } else {
      std::cerr << "VyxBroker: EXCEPTION: " << e.what() << std::endl;
    }
    status = 1;
  } catch (...) {
    std::cerr << "VyxBroker: EXCEPTION: unknown" << std::endl;
    status = 1;
  }
  return status;
}
