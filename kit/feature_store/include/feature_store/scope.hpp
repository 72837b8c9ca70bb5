#pragma once
// Reducers made of reducers: a child feature run on a part of its parent's
// state, and several reducers run one after the other on each action.
//
//   auto people = feature_store::combine<PeopleState, PeopleAction>({
//       feature_store::scope<PeopleState, PeopleAction, InviteState, InviteAction>(
//           [](PeopleState& s) -> InviteState& { return s.invite; },
//           [](const PeopleAction& a) { return std::get_if<PeopleAction::Invite>(&a.value); },
//           [](InviteAction a) { return PeopleAction::invite(std::move(a)); },
//           invite_reducer()),
//       people_reducer(),
//   });
//
// The child sees only the actions `extract` finds in the parent's (a pointer to
// the child action, null for the others); everything its effects send comes
// back through `embed`, so the parent sees it too, on its next pass.

#include <utility>
#include <vector>

#include "feature_store/effect.hpp"

namespace feature_store {

template <class State, class Action, class ChildState, class ChildAction, class Get, class Extract, class Embed>
Reducer<State, Action> scope(Get get, Extract extract, Embed embed, Reducer<ChildState, ChildAction> child) {
  return [get = std::move(get), extract = std::move(extract), embed = std::move(embed),
          child = std::move(child)](State& state, const Action& action) -> Effect<Action> {
    const ChildAction* child_action = extract(action);
    if (child_action == nullptr) return Effect<Action>::none();
    ChildState& child_state = get(state);
    return child(child_state, *child_action).template map<Action>(embed);
  };
}

/// Runs each reducer in order on every action and merges their effects in that order.
template <class State, class Action>
Reducer<State, Action> combine(std::vector<Reducer<State, Action>> reducers) {
  return [reducers = std::move(reducers)](State& state, const Action& action) -> Effect<Action> {
    Effect<Action> all;
    for (const auto& reducer : reducers) all.append(reducer(state, action));
    return all;
  };
}

}  // namespace feature_store
