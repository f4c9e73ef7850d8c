#pragma once

// Everything the core library offers, for programs that want it all at once.
#include "zorv/Date.hpp"
#include "zorv/Domain.hpp"
#include "zorv/EnforcementLease.hpp"
#include "zorv/Expiry.hpp"
#include "zorv/GuardedEndProjector.hpp"
#include "zorv/Iso8601.hpp"
#include "zorv/JsonCoding.hpp"
#include "zorv/LockdownState.hpp"
#include "zorv/MacSyncPlan.hpp"
#include "zorv/Pomodoro.hpp"
#include "zorv/SessionTransitions.hpp"
#include "zorv/SyncRecords.hpp"
#include "zorv/SyncRules.hpp"
#include "zorv/Unicode.hpp"
