#include "../../cart/tests/helper.hpp"
#include "own_fixture.hpp"
