#include "kestrix/bars.hpp"
