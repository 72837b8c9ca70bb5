#pragma once
// The runtime kit: tasks, cancellation, channels, synchronisation, time and executors on
// Boost.Asio coroutines.
//
// Threading: channels, one-shot, broadcast, watch, semaphores, the async mutex, notifies,
// cancellation tokens, clocks and continuations are safe to share across threads. Task handles,
// JoinSet, TaskGroup, Interval, stream consumers and each channel's receiver belong to one coroutine
// at a time. A task runs on a serialised executor (an io_context run by one thread, or a strand).

#include "runtime/actor.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/continuation.hpp"
#include "runtime/errors.hpp"
#include "runtime/executor.hpp"
#include "runtime/join_set.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/stream.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "runtime/time.hpp"
#include "runtime/timed_wait.hpp"
#include "runtime/until.hpp"
#include "runtime/watch.hpp"
