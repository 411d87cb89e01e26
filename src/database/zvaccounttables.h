#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Tables the server keeps beside the tables of the schema, about accounts
// and what they made, written by the server alone (no stanza writes them, no
// station view shows them):
//
// - account_origin_tb: who created an account. One row per account the
//   server creates: on the client port the signed-in account that sent the
//   request (`way` "client"), on the registration port no one (`created_by`
//   empty, `way` "registration": a registration login names itself).
// - account_made_for_tb: the stores an account made through the server on
//   the client port belongs to: those its creator belonged to when it made
//   it (the store itself, a store it owns, works for or is a station of),
//   written with the account. A customer row of such a store reaches the
//   account's address and phones for the store's members and stations of
//   today, whoever made it; a later store of its creator gains nothing.
//   When the table is first created, the accounts made before get the
//   stores that reached them then, and the promotion parts claimed before
//   promotion_part_store_tb was kept get their writer's stores of then.
// - account_consent_tb: the stores whose tie to an account (an employee or
//   station row) rests on more than the store's own word: the account wrote
//   the tie itself, or its creator did, or an operator did (`given_by`). A
//   store reaches an account's password and personal rows only through such
//   a tie (see SStoreAccess::soleStore). When the table is first created,
//   the ties that exist then are taken as agreed (`given_by` "existing"), so
//   a database of an earlier version keeps working as before.
// - promotion_part_owner_tb: the account a coupon's part (a profile, time
//   range or discount: `part` is its table) belongs to: the sender of the
//   first write of the part, or of the first coupon that named its id. A
//   part stored before the table was made has no row and keeps the rule of
//   old (it belongs to whom the coupons that name it belong).
// - promotion_part_store_tb: the stores a part belongs to: those its first
//   writer belonged to at that write (none for an account of no store).
//   Where a part has such rows, only the current members and stations of
//   those stores reach it, whoever wrote it.
// - person_record_maker_tb: the stores that made a record of a person
//   whose maker is kept (ZVOwnerNames::makerKey: a coupon, QR code,
//   identity, coordinate, caller id or setting; `record_table` is its
//   table, `record_key` its id, or a setting's account, and `record_name`
//   a setting's name, empty for the others): the stores its writer
//   belonged to at the write that stored it first (the writer itself where
//   it is a store), written in that write's transaction. A record with such
//   rows is changed only by its person and the members and stations of
//   those stores of today; one without (stored before the table was kept,
//   or first written by an account of no store, an operator, or under open
//   store access) by whom reaches its person, as before.
// - thread_invite_tb: an account of no store named as a member of a thread
//   by another participant (`invited_by`), with the status that row gave.
//   An invitation makes no member: the account becomes one when it writes
//   its own member row (see SThreadRosterHandler).
// - owner_invite_tb: an account named as an owner of a store by the store's
//   side alone (the store, an owner of it), with the status that row gave
//   (`invited_by` wrote it). An invitation makes no owner: the row goes to
//   store_tb when the account writes its own owner row of that store (see
//   SStoreHandler).
// - store_holder_tb: the process that serves each store (its address and
//   its run) and until when its lease runs (see SStoreHolds), the run it
//   took the store from when that run's lease had lapsed, and the number
//   of the last request's transaction confirmed against it; with it the
//   procedure zv_commit_work, which confirms a store's row for a request
//   and commits the request's transaction in one call.
// - run_session_tb: the database sessions of each run of a process (one
//   per connection of its threads), which the process that takes a store
//   over from that run ends first (see SStoreHolds).
// - next_number_tb, number_taken_tb: for each numbering that spans the
//   stores, the row that is locked while a number is taken (with the last
//   number handed out), and the numbers handed out whose rows may still be
//   written; with them the procedures zv_take_wait_list_number and
//   zv_wait_list_number_settled (see SWaitListHandler).
// - relay_place_tb, stream_place_tb, stream_jid_tb, relay_tb: each run of a
//   process with its lease and its database session, where each logged-in
//   account has streams, which streams (their full JIDs, available or not),
//   and the stanzas waiting for another process's streams (see
//   SStreamsRelay).
// - card_claim_tb: the claims of card operations, each with its store,
//   its holder and reference at the gateway, and what its call went
//   through and would record (see CardOperationClaim). It holds a merchant
//   account's key while its operation is open: no view shows it, not even
//   to operators.
// - station_withdrawal_tb: for each station registration written through
//   the server, whose word it stands on: the station's own (`by_itself`: it
//   wrote the row over a registration that stood, or that it had withdrawn
//   itself) or its store's side (the store, an owner, an employee, an
//   operator), and which account wrote it last. While the registration is
//   withdrawn (its station_tb row DELETE or INACTIVE), this says who
//   withdrew it: a station that signed itself off comes back by itself; one
//   its store withdrew waits for the store. A registration withdrawn before
//   the table was kept has no row, and counts as withdrawn by its store.
// - server_task_tb: the server's tasks over the database that are done once
//   for good (a clean-up of rows earlier versions wrote), each by its name
//   and when it was done: a process that starts later does not do it again.
// - setup_lock_tb: the database's set-up lock (see ZVSetUpLock), made by
//   the lock itself before the database's other tables.
// And one column of the server's own in a table of the schema:
// - credit_card_tb.recorded_by: who recorded a card row, the server from a
//   gateway's or terminal's answer ("gateway", "terminal"), a station
//   (empty), or a statement that did not say ("before": stored before the
//   server kept it, or by a process of an earlier version); see
//   SCreditCardHandler. No station sets it.
namespace ZVAccountTables {

QStringList names();
// The server's own columns in tables of the schema, as "table.column".
QStringList ownColumns();

// Whether the task is done for good over this database (`failed`: it could
// not be read); and its record, once it is.
bool taskDone(const QSqlDatabase &db, const QString &task, bool *failed = nullptr);
bool markTaskDone(const QSqlDatabase &db, const QString &task);

// Creates the tables when they are absent, on an open connection: in
// `schema`, or in the connection's database when that is empty. Empty on
// success, else what failed.
QString create(QSqlDatabase &db, const QString &schema = QString());

} // namespace ZVAccountTables
