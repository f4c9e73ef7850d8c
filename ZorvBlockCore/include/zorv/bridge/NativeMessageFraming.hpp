#pragma once
// Stand-in until the native-messaging framing lands; Bridge.hpp includes it by this name.
