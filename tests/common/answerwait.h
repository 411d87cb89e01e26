#pragma once

// How long a test waits for what must come (an answer, a login, a copy, a
// lock taken, a session gone): long enough for a machine that runs the whole
// suite at once, with more beside it, so that it only ends a test that
// hangs. A wait for what must not come is the caller's own, short one.
constexpr int kAnswerWaitMs = 30000;
