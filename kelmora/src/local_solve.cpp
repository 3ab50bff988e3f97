#include "kelmora/local_solve.hpp"
