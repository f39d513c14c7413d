#pragma once
// Provider and agent error classification: fixed chat replies for failed
// turns and the standard-error monitor of opencode children.
#include "vardeko/apierrors/excerpt.hpp"
#include "vardeko/apierrors/opencode.hpp"
#include "vardeko/apierrors/provider.hpp"
#include "vardeko/apierrors/sign_in.hpp"
#include "vardeko/apierrors/signatures.hpp"
#include "vardeko/apierrors/usage_limit.hpp"
