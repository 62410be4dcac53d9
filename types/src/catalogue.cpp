#include "types/catalogue.hpp"
