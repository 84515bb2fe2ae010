#!/usr/bin/env python3
"""Writes the corpus of the rule engine's comparison with SpamAssassin:
COUNT realistic messages of 2 KB to 50 KB (plain text, one paragraph per
line, ordinary mail and the phrases spam carries: lotteries, urgent business,
money left to the reader, account security, pills, links), made the same
way on every run (a fixed seed), and one mbox of all of them.

Also writes, from a folder of rule files, the pattern rules of those files
as one flat rule file that both engines read: every "body", "rawbody",
"uri", "full" and pattern "header" rule as it stands in its last definition,
renamed with a leading "X" so that sub-rules ("__NAME") are reported like
the others, each with score 1; header rules on the fields spamassassin
makes up itself ("X-Spam-Relays-External" and the like) are left out. Lines between "if"/"ifplugin" and "endif"
count as the rest do.

usage: rule_corpus.py OUT_FOLDER COUNT RULES_FOLDER
writes OUT_FOLDER/m00.eml ..., OUT_FOLDER/all.mbox and OUT_FOLDER/rules/50_patterns.cf"""
import glob
import os
import random
import re
import sys

HAM = [
    "Thanks for the notes from yesterday's meeting, I have added the open points to the project plan.",
    "Could you send me the minutes of the review before Friday so that I can prepare the agenda?",
    "The build on the integration server failed again; I think the test data changed last week.",
    "We moved the quarterly planning to Thursday at ten, the room on the third floor is booked.",
    "I attached the draft of the contract; please check the clauses about delivery dates and payment.",
    "Lunch is at noon in the canteen as usual, see you there and bring the printouts along.",
    "The customer asked for a short demo of the new reporting module next Tuesday afternoon.",
    "Our holiday schedule is on the shared drive, please enter your days off before the end of the month.",
    "After the update the invoices print with the wrong footer, the support ticket number is 4711.",
    "The workshop on secure coding will take place online, the slides will be sent around afterwards.",
]

SPAM = [
    "Congratulations! Your e-mail address has won the international lottery promotion of this year.",
    "Your email was selected in the UK National Lottery draw and you have won the jackpot prize.",
    "This is an urgent business proposal that requires your confidential assistance and a quick reply.",
    "I am writing to request your urgent assistance in a confidential business transaction.",
    "My late husband willed the sum of $4,500,000 to you as the next of kin of our foundation.",
    "Before he died he will transfer the fortune to you if you send your full name and bank details.",
    "Dear customer, your bank account has been suspended; please confirm your account security information.",
    "We detected unusual activity on your PayPal account, verify your identity within 24 hours.",
    "Click here to claim your free gift card and enjoy 100% satisfaction guaranteed with no risk.",
    "Buy cheap Viagra and Cialis online without prescription, lowest prices and discreet shipping.",
    "Make money fast working from home, earn thousands of dollars per week with this amazing offer.",
    "You are receiving this message because you opted in; to unsubscribe click the link below.",
    "Dear Friend, I am Mr. James Brown, a bank manager, and I have a business deal worth 25 million dollars.",
    "Kindly reply with your telephone number and your private email for more details about the funds.",
    "Limited time offer: act now and get 50% off all orders, this offer expires tonight at midnight.",
]

LINKS = [
    "Visit http://www.example-shop.test/offer?id=77 for details.",
    "Log in at https://secure-bank.example.test/login.php?session=abc to confirm.",
    "Read more on http://news.example.org/2026/12/report.html today.",
    "Unsubscribe: http://list.example.net/u?e=reader%40example.com",
]

FILLER = ("and the of to in for on with as at by from this that it is was are be have has "
          "will would could should about report project customer order account money time week "
          "office plan team review new data system service update price offer").split()


def paragraph(rng):
    kind = rng.random()
    if kind < 0.35:
        return rng.choice(HAM)
    if kind < 0.6:
        return rng.choice(SPAM)
    if kind < 0.7:
        return rng.choice(LINKS)
    words = [rng.choice(FILLER) for _ in range(rng.randint(40, 120))]
    return (" ".join(words)).capitalize() + "."


def message(i, rng):
    size = 2048 + i * (48 * 1024) // 29
    subjects = ["Meeting notes", "URGENT BUSINESS PROPOSAL", "You have won!", "Re: project plan",
                "Account security notice", "Cheap meds online", "Lunch on Thursday", "Confidential"]
    head = ("Received: from mail%d.example.net (mail%d.example.net [192.0.2.%d]) by mx.example.com; "
            "Tue, 15 Dec 2026 12:%02d:00 +0000\n"
            "From: Sender %d <sender%d@example.net>\n"
            "To: reader@example.com\n"
            "Subject: %s\n"
            "Date: Tue, 15 Dec 2026 12:%02d:00 +0000\n"
            "Message-Id: <corpus%d@example.net>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: 8bit\n"
            "X-Mailer: Corpus %d\n\n") % (i, i, i + 1, i, i, i, subjects[i % len(subjects)], i, i, i)
    body = []
    length = 0
    while length < size:
        p = paragraph(rng)
        body.append(p)
        length += len(p) + 1
    if i % 3 == 0:
        body.append("To keep your account safe, your online account needs security verification now.")
    return head + "\n".join(body) + "\n"


RULE_LINE = re.compile(r'^\s*(body|rawbody|uri|full|header)\s+(\S+)\s+(.*)$')


def pattern_rules(folder):
    rules = {}
    order = []
    for f in sorted(glob.glob(os.path.join(folder, '*.cf'))):
        for raw in open(f, 'rb').read().split(b'\n'):
            line = raw.decode('utf-8', 'surrogateescape').rstrip('\r')
            m = RULE_LINE.match(line)
            if not m:
                continue
            keyword, name, rest = m.group(1), m.group(2), m.group(3)
            if rest.startswith('eval:') or rest.startswith('exists:'):
                continue
            if keyword == 'header' and not re.match(r'^\S+\s+[=!]~\s', rest):
                continue
            if keyword == 'header' and rest.startswith('X-Spam-'):
                continue  # the fields spamassassin makes up itself (X-Spam-Relays-...)
            if name not in rules:
                order.append(name)
            rules[name] = '%s X%s %s' % (keyword, name, rest)
    return [rules[n] for n in order]


def main():
    out, count, rules_folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(5906)
    mbox = []
    for i in range(count):
        text = message(i, rng)
        with open(os.path.join(out, 'm%02d.eml' % i), 'w', newline='') as f:
            f.write(text.replace('\n', '\r\n'))
        mbox.append('From corpus@example.net Tue Dec 15 12:00:00 2026\n' + text + '\n')
    with open(os.path.join(out, 'all.mbox'), 'w', newline='') as f:
        f.write(''.join(mbox))
    os.makedirs(os.path.join(out, 'rules'), exist_ok=True)
    lines = []
    for r in pattern_rules(rules_folder):
        lines.append(r)
        lines.append('score %s 1' % r.split()[1])
    with open(os.path.join(out, 'rules', '50_patterns.cf'), 'wb') as f:
        f.write(('\n'.join(lines) + '\n').encode('utf-8', 'surrogateescape'))


main()
