#include "kelmora/schwarz/multiplicative.hpp"
