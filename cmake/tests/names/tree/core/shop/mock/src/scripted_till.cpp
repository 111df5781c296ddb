#include "qor/shop/mock/scripted_till.hpp"
