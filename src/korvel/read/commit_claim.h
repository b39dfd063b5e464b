// The last step of a write query before its commit: claiming the query's cancel flag. Whichever
// comes first wins: a cancel (the write is dropped) or the claim (the cancel is refused from then
// on, and the write commits).
#pragma once

namespace korvel::read {

// True when the running query may commit: it has no cancel flag, or the flag was down and is now
// raised on the query's behalf, which the cancelling side reads as "too late".
bool claim_commit();

}  // namespace korvel::read
