#include "kelmora/schwarz/additive/executor.hpp"
