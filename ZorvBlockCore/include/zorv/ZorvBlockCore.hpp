#pragma once

// Everything the core library offers, for programs that want it all at once.
#include "zorv/BoundedCommand.hpp"
#include "zorv/Date.hpp"
#include "zorv/Domain.hpp"
#include "zorv/EnforcementLease.hpp"
#include "zorv/Expiry.hpp"
#include "zorv/FilterPolicy.hpp"
#include "zorv/GuardedEndProjector.hpp"
#include "zorv/Hosts.hpp"
#include "zorv/Iso8601.hpp"
#include "zorv/JsonCoding.hpp"
#include "zorv/LockdownState.hpp"
#include "zorv/Pomodoro.hpp"
#include "zorv/Unicode.hpp"
