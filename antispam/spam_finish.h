// spam_finish.h - carrying out the verdict of the anti-spam check on one
// message: challenge-response holds or passes what it selects, spam gets
// the subject tag, quarantined and deleted spam go no further, and a
// quarantined message is forwarded to the quarantine address.
//
//   bool drop = false, held = false;
//   if (!antispam::FinishAntiSpam(conn, drop, held)) refuse();  // a refused sender
//   else if (drop) discard();                                   // held, withheld, quarantined, deleted
//   else deliver(conn.message_file);                            // maybe a tagged copy
//
// Steps, with the settings of "spam.dat" taken once per call:
// - A line of "spambypass.dat" in the spam folder that matches the sender,
//   a recipient or the peer (delivery::NotInListFile) ends the call: no
//   challenge, no tag.
// - A message marked genuine (spam.is_genuine) loses its spam mark.
// - With SpamChallenge on, an incoming message is selected when
//   SpamChallengeMarked and it is spam, SpamChallengeUnMarked and it is
//   not, its Bayesian percentage (spam.bayes_value div 100) lies within
//   SpamChallengeGenuine..SpamChallengeSpam with SpamChallengePerc, or its
//   score in whole points (spam.score div 100) within
//   SpamChallengeSAGenuine..SpamChallengeSASpam with SpamChallengeSAPerc
//   (both ends belong to a band). Spam that is not selected is looked up
//   only: known sender states apply, nothing is held. When setting 181
//   limits challenges to chosen domains and users, a recipient outside
//   them is not challenged. antispam::CheckChallenge decides. Outgoing
//   mail is never held: with SpamChallengeAddOutgoing its local sender's
//   remote recipients become trusted (antispam::TrustOutgoingRecipients);
//   the sender's own domain decides whether challenges apply to him.
// - Spam that goes on: verdict 2 (quarantine) and 3 (delete) drop it;
//   unless the verdict is 3 the subject gets the tag (AddSubject, and, when
//   setting 188 limits anti-spam to chosen domains and users, a recipient
//   inside them): "Subject: " + tag + " " + the old value, where the tag is
//   AddSubjectString with its variables expanded, CR and LF removed and
//   trimmed, and the old value is the first Subject field unfolded (line
//   breaks removed, blanks kept, encoded words left as they are); a message
//   without a Subject gets "Subject: " + tag + " ". An empty tag changes
//   nothing. Quarantined spam is then forwarded to QuarantineAddress
//   (delivery::ForwardToAddresses), tag included.
// - Spam raises the host's spam counter (antispam::SetEngineState).
//
// Policies for the whole file:
// - The subject is rewritten through delivery::SetMessageHeader: a new
//   copy in the temporary folder becomes conn.message_file and the old file
//   is deleted; a file that cannot be rewritten keeps its subject.
// - Nothing is logged here (the check logged its decision). Any thread may
//   call; a context belongs to its caller's thread. Nothing throws.
#pragma once

#include "delivery/connection.h"

namespace antispam {

// Carries out the verdict that the anti-spam check left in `conn` (see the
// file comment). `held` is cleared on entry and set when the message was
// held for a challenge; `delete_message` is set (never cleared) when the
// message must not be delivered: held, withheld by its sender's state,
// quarantined or deleted. Returns false when the sender's state refuses
// the message, true otherwise. conn.spam.is_spam may change (a genuine
// mark or a sender state), conn.message_file names the tagged copy when
// the subject was tagged.
bool FinishAntiSpam(delivery::Connection& conn, bool& delete_message, bool& held);

}  // namespace antispam
