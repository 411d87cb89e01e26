#pragma once

#include <QMap>

#include "protocol/zventityiq.h"

// The stanzas of stores, stations and client sync. Each is an entity stanza
// read and written after its own wire description.
#define ZV_SYNC_STANZA(Class, test)                                                                                  \
    class Class : public ZVEntityIq                                                                                 \
    {                                                                                                               \
    public:                                                                                                         \
        Class() : ZVEntityIq(&wire()) {}                                                                            \
        static const ZVStanzaDesc &wire();                                                                          \
        static bool test(const QDomElement &element) { return hasQueryNamespace(element, wire().ns); }              \
    };

// urn:xmpp:zvversion: query store, version (integer); rows table_name, bjid, status, version.
class ZVVersionIq : public ZVEntityIq
{
public:
    ZVVersionIq() : ZVEntityIq(&wire()) {}
    static const ZVStanzaDesc &wire();
    static bool isVersionIq(const QDomElement &element) { return hasQueryNamespace(element, wire().ns); }
    int version() const { return query(QStringLiteral("version")).toInt(); }
    void setVersion(int v) { setQuery(QStringLiteral("version"), QString::number(v)); }
    void addRow(const QString &bjid, const QString &tableName, int version, const QString &status);
};

// urn:xmpp:zvstoreinfo: query store, version (integer); rows name, value, store.
class ZVStoreInfoIq : public ZVEntityIq
{
public:
    ZVStoreInfoIq() : ZVEntityIq(&wire()) { setVersion(-1); }
    static const ZVStanzaDesc &wire();
    static bool isStoreInfoIq(const QDomElement &element) { return hasQueryNamespace(element, wire().ns); }
    int version() const { return query(QStringLiteral("version")).toInt(); }
    void setVersion(int v) { setQuery(QStringLiteral("version"), QString::number(v)); }
};

// urn:xmpp:zvstation: query store; rows store, station, status.
ZV_SYNC_STANZA(ZVStationIq, isStationIq)
// urn:xmpp:zvstore: no query attribute; rows owner, store, status.
ZV_SYNC_STANZA(ZVStoreIq, isStoreIq)
// urn:xmpp:zvchangelist: query store; rows id, item_id, name, value, store, created_on.
ZV_SYNC_STANZA(ZVChangeListIq, isChangeListIq)
// urn:xmpp:zvsettings: no query attribute; rows name, value, bjid.
ZV_SYNC_STANZA(ZVSettingsIq, isSettingsIq)
// urn:xmpp:zvglobalinfo: query domain; rows name, value, domain.
ZV_SYNC_STANZA(ZVGlobalInfoIq, isGlobalInfoIq)
// urn:xmpp:zvi18n: query store, version (text); generic rows.
ZV_SYNC_STANZA(ZVI18nIq, isI18nIq)
// urn:xmpp:zvmeta: query store, version (text); generic rows.
ZV_SYNC_STANZA(ZVMetaIq, isMetaIq)
// urn:xmpp:zvrelation: query store, version (text), is_versioned; rows id, lhs,
// rhs, status, is_versioned, store, kind, created_on.
ZV_SYNC_STANZA(ZVRelationIq, isRelationIq)

#undef ZV_SYNC_STANZA

// The version-map form of a reply's version: an indented JSON object of
// version path to counter, members in ascending path order.
QString zvVersionMap(const QMap<QString, int> &counters);
