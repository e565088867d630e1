#include "run.h"

namespace postwick {

int run(int, char**) { return 1; }

}  // namespace postwick
