#pragma once
// The store's tests use the shared store fixture.
#include "support/store.hpp"
