// The plug-in's one exported function.
#include "Extension/provider/provider_interface.h"
#include "speech/provider_abi/quorrel_provider.h"

extern "C" const QuorrelProviderFactory* quorrel_provider_factory(void) {
  try {
    return quorrel::processProviderInterface();
  } catch (...) {
    return nullptr;  // tried again at the next call
  }
}
