#!/usr/bin/env python3
"""Where the documents say the same thing twice, they say it alike, and as
the server does: the figures that one document gives and another repeats,
read from both (and from the server's own sources where a figure lives
there), and sentences that an earlier version of one document said against
another. Prints every disagreement and fails when there is one.
Usage: check_docs.py SOURCE_DIR"""
import os
import re
import sys


def read(root, path):
    with open(os.path.join(root, path), encoding='utf-8') as f:
        return ' '.join(f.read().split())


FRACTIONS = {'half': 2, 'third': 3, 'quarter': 4, 'fifth': 5}


def settings_faults(root, config):
    """Every setting the server reads is in the configuration's table, and a
    row of one setting states the default the server has for it; the
    settlement interval its unit and default, the log path the folder the
    server makes under it."""
    faults = []
    source = read(root, 'src/protocol/zvconfig.cpp')
    defaults = re.findall(r'\{"([a-z0-9_]+)", "([^"]*)", (?:true|false)\}', source)
    typed = re.findall(r'\{"([a-z0-9_]+)", Typed::\w+\}', source)
    if not defaults or not typed:
        return ['src/protocol/zvconfig.cpp: the settings and their defaults are not found']
    rows = {}
    with open(os.path.join(root, 'docs/configuration.md'), encoding='utf-8') as f:
        for line in f:
            row = re.match(r'\| (`[a-z0-9_]+`(?:, `[a-z0-9_]+`)*) \|(.*)\|\s*$', line)
            if not row:
                continue
            keys = re.findall(r'`([a-z0-9_]+)`', row.group(1))
            for key in keys:
                rows[key] = (len(keys), row.group(2))
    table = ' '.join(text for _, text in rows.values())
    for key in [k for k, _ in defaults] + typed:
        if key not in rows and '`%s`' % key not in table:
            faults.append('docs/configuration.md: the setting %s is not in the table' % key)
    for key, value in defaults:
        if not value or key not in rows or rows[key][0] != 1:
            continue
        text = rows[key][1]
        if not re.search(r'default,? `?%s(?![\w.])' % re.escape(value), text) and '`%s` (default' % value not in text:
            faults.append('docs/configuration.md: %s does not state its default %s' % (key, value))

    interval = re.search(r'int m_creditCardSettleInterval = (\d+);', read(root, 'src/server/inbandserver.h'))
    if not interval:
        faults.append('src/server/inbandserver.h: the settlement interval\'s default is not found')
    elif '`credit_card_settle_interval` is in milliseconds (default %s' % interval.group(1) not in config:
        faults.append('docs/configuration.md: credit_card_settle_interval does not state its unit (milliseconds) '
                      'and default %s' % interval.group(1))
    folder = re.search(r'logPath\(\) \+ QDir::separator\(\) \+ QStringLiteral\("(\w+)"\)',
                       read(root, 'src/protocol/zvlog.cpp'))
    if not folder:
        faults.append('src/protocol/zvlog.cpp: the log folder under log_output_path is not found')
    elif 'log_output_path' not in rows or 'makes the folder `%s/`' % folder.group(1) not in rows['log_output_path'][1]:
        faults.append('docs/configuration.md: log_output_path does not name the folder `%s/` made under it'
                      % folder.group(1))
    return faults


def main(root):
    faults = []
    config = read(root, 'docs/configuration.md')
    operations = read(root, 'docs/operations.md')
    protocol = read(root, 'docs/protocol.md')
    readme = read(root, 'README.md')
    road = read(root, 'src/road/srequestroad.cpp')

    # The renewal of a process's hold on its stores: every how much of the
    # lease, in the configuration's table, in the operations guide, and in
    # the road that renews.
    code = re.search(r'm_renew->start\(int\(qMax<qint64>\(\d+, m_holds->leaseSeconds\(\) \* 1000LL / (\d+)\)\)\)', road)
    said = {}
    m = re.search(r'`store_lease_seconds` \|[^|]*?renews every (\w+) of it', config)
    said['docs/configuration.md'] = FRACTIONS.get(m.group(1)) if m else None
    m = re.search(r'a process renews its lease every (\w+) of', operations)
    said['docs/operations.md'] = FRACTIONS.get(m.group(1)) if m else None
    if not code:
        faults.append('src/road/srequestroad.cpp: the renewal of the store holds is not found')
    for doc, fraction in said.items():
        if fraction is None:
            faults.append('%s: no renewal of the store holds ("renews ... every <fraction> of")' % doc)
        elif code and fraction != int(code.group(1)):
            faults.append('%s: the store holds renew every 1/%d of the lease, the server every 1/%s'
                          % (doc, fraction, code.group(1)))

    # Settlement: a process settles the stores it holds (the protocol
    # reference the server prints says so); the operations guide alike.
    if 'A process settles only the payments of the stores it holds' not in protocol:
        faults.append('docs/protocol.md: no word of the stores a process settles')
    if 'settles the due payments of the stores it holds' not in operations \
            or re.search(r'due payments of every store', operations):
        faults.append('docs/operations.md: settlement is not said to be of the stores the process holds')

    # A capture that reached no card terminal (OFFLINE) stays due.
    if 'or no card terminal (`OFFLINE`)' not in protocol or 'stays due' not in protocol:
        faults.append('docs/protocol.md: an OFFLINE capture is not said to stay due')
    if re.search(r'OFFLINE and not tried again', operations) or 'OFFLINE and stays due' not in operations:
        faults.append('docs/operations.md: an OFFLINE capture is not said to stay due')

    # The test gateway's ledger lives in the database.
    if 'test_gateway_ledger_tb' not in config:
        faults.append('docs/configuration.md: the ledger table is not named')
    if 'test_gateway_ledger_tb' not in readme or re.search(r'ledger in memory', readme):
        faults.append('README.md: the test gateway ledger is not said to be in the database')

    # What passes between processes: through the database, as the section
    # on delivery says.
    if '### Delivery between processes' not in operations:
        faults.append('docs/operations.md: no section on delivery between processes')
    if re.search(r'no messages pass between them', operations):
        faults.append('docs/operations.md: "no messages pass between" processes, against its delivery section')

    # Said where a station looks for it: the menu's counters by kind, and
    # the voided lines in the item report's taxed list.
    if '`<store>/menu_tb/<kind>`' not in protocol:
        faults.append('docs/protocol.md: the menu counters by kind are not named')
    if not re.search(r'`taxed` \([^)]*voided and deleted lines included', protocol):
        faults.append('docs/protocol.md: the voided lines of the item report\'s taxed list are not said')

    faults += settings_faults(root, config)

    for f in faults:
        print(f)
    print('%d passed, %d failed' % (0 if faults else 1, 1 if faults else 0))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
