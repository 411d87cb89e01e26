/*
 * Registers the staff-time entities and their searches. For an entity, desc() fills in the common
 * settings, the lines after it change what differs, and the finished description goes to the
 * registry together with the STimeRules that STimeHandler works by. Searches are described by
 * search() and added as plain searches, except the time-chart one, which needs a handler class of
 * its own to build its statement. A description is completed before it is handed over, so a new
 * setting belongs above the addHandler call.
 */
#include "frame/shost.h"
#include "frame/sentityregistry.h"
#include "timekeeping/stimehandlers.h"

namespace {
using T = ZVFieldType;

// A column is given where the table's name differs from the attribute's, as with bjid, which is
// kept in user_gid.
ZVField f(const char *attr, T type = T::Text, const char *column = "", bool always = false)
{
    return ZVField{QString::fromLatin1(attr), type, QString::fromLatin1(column), always};
}

// Sets up an entity that is read and written by id and gets no creation stamp from the server. Key
// lists hold attribute names, not columns, so an entity whose key attribute is called something
// else has to replace both getKeys and keyAttrs.
SEntityDesc desc(const char *ns, const char *table, QList<ZVField> fields, bool queryStore, const char *label)
{
    SEntityDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.wire.fields = fields;
    if (queryStore)
        d.wire.queryAttrs = {f("store")};
    d.table = QString::fromLatin1(table);
    d.getKeys = QStringList{QStringLiteral("id")};
    d.keyAttrs = QStringList{QStringLiteral("id")};
    d.stampCreatedOn = false;
    d.failureLabel = QString::fromLatin1(label);
    return d;
}

// The family becomes the table list of the rule that a request's own SQL text is checked against.
// Each of these searches reads a start and an end from the wire, whatever its shape does with
// them; keyAttr names the attribute that carries the found ids.
SSearchDesc search(const char *ns, QStringList family, SSearchDesc::Shape shape, const char *column = "created_on",
                   SSearchDesc::Log log = SSearchDesc::NoLog, const char *keyAttr = "id")
{
    SSearchDesc d;
    d.wire.ns = QString::fromLatin1(ns);
    d.wire.keyAttr = QString::fromLatin1(keyAttr);
    d.wire.hasPeriod = true;
    d.shape = shape;
    d.periodColumn = QString::fromLatin1(column);
    d.log = log;
    d.rule.tables = family;
    return d;
}

}

void registerTimekeepingEntities(SEntityRegistry &registry)
{
    // Task log: an integer key the database assigns, and a uuid of its own.
    SEntityDesc taskLog = desc("urn:xmpp:zvtasklog", "task_log_tb",
                               {f("log_id", T::Text, "id"), f("bjid", T::Text, "user_gid"), f("store"),
                                f("start", T::DateTime, "", true), f("end", T::DateTime, "", true), f("name"),
                                f("detail"), f("status"), f("unit_price", T::Double), f("created_on", T::DateTime),
                                f("uuid")},
                               true, "error inserting task log item ...");
    // The attribute is log_id although its column is id, so both key lists are replaced.
    taskLog.getKeys = QStringList{QStringLiteral("log_id")};
    taskLog.keyAttrs = QStringList{QStringLiteral("log_id")};
    taskLog.newIdAttr = QStringLiteral("uuid");
    STimeRules taskRules;
    // After an insert that the database numbered 57, afterWrite() puts 57 into the row's log_id.
    // When no key is reported, or it is 0, the row keeps what it had.
    taskRules.autoKeyAttr = QStringLiteral("log_id");
    registry.addHandler<STimeHandler>("STaskLog", taskLog, taskRules);
    // The period goes by the start of the work, not by created_on, and ids are answered as
    // task_log_id, not as log_id.
    registry.addSearch("STaskLogSearch",
                       search("urn:xmpp:zvtasklogsearch", {"task_log_tb"}, SSearchDesc::PlainPeriod, "start",
                              SSearchDesc::LogExecuted, "task_log_id"));

    // Salary rows: figures stored as sent; no other station is told.
    QList<ZVField> salary = {f("salary_id", T::Text, "id"), f("bjid", T::Text, "user_gid"), f("store"), f("task_id")};
    for (const char *d : {"minutes", "federal_tax", "state_tax", "city_tax", "unemployment_pension", "before_tax_pay",
                          "federal_tax_pay", "state_tax_pay", "city_tax_pay", "unemployment_pension_pay",
                          "after_tax_pay"})
        salary << f(d, T::Double);
    salary << f("status") << f("created_on", T::DateTime);
    // The false leaves the store attribute off the query; salary rows carry their own store field.
    SEntityDesc salaryDesc = desc("urn:xmpp:zvsalary", "salary_tb", salary, false, "error inserting salary item ...");
    salaryDesc.getKeys = QStringList{QStringLiteral("salary_id")};
    salaryDesc.keyAttrs = QStringList{QStringLiteral("salary_id")};
    // Here the key itself is the attribute that takes a new id, unlike the task log. The empty
    // STimeRules then keep afterWrite() from touching the row.
    salaryDesc.newIdAttr = QStringLiteral("salary_id");
    registry.addHandler<STimeHandler>("SSalary", salaryDesc, STimeRules());
    registry.addSearch("SSalarySearch", search("urn:xmpp:zvsalarysearch", {"salary_tb"}, SSearchDesc::PlainPeriod));

    // Training material: a failed row is still echoed in the error reply.
    const QStringList trainingFamily = {"training_tb", "training_detail_tb", "training_path_tb"};
    SEntityDesc training = desc("urn:xmpp:zvtraining", "training_tb",
                                {f("id"), f("name"), f("icon"), f("store"), f("status"), f("created_on", T::DateTime)},
                                true, "error inserting training item ...");
    training.getReplyStore = true;
    training.echoFailed = true;
    registry.addHandler<STimeHandler>("STraining", training, STimeRules());

    SEntityDesc step = desc("urn:xmpp:zvtrainingdetail", "training_detail_tb",
                            {f("id"), f("training_id"), f("detail"), f("sequence", T::Int), f("status"),
                             f("created_on", T::DateTime)},
                            true, "error inserting training item ...");
    step.getReplyStore = true;
    // A step has no store field, so there is no attribute to take its store from; it is found
    // through the training instead.
    step.storeAttr.clear();
    step.readsAsViews = true; // the steps of the sender's stores' trainings
    step.echoFailed = true;
    STimeRules stepRules;
    // A value here switches STimeHandler::storesOf() to the training look-up. A set that moves a
    // step from training A to training B yields the stores of both: B from the row sent, A from
    // the stored step. The look-up reads a column called training_id, so this field must not be
    // given another column name.
    stepRules.trainingStore = QStringLiteral("training_id");
    registry.addHandler<STimeHandler>("STrainingDetail", step, stepRules);

    // A path names both a store and a training, but with empty STimeRules its training_id is plain
    // data and the standard storesOf() applies.
    SEntityDesc path = desc("urn:xmpp:zvtrainingpath", "training_path_tb",
                            {f("id"), f("store"), f("path"), f("name"), f("training_id"), f("status"),
                             f("created_on", T::DateTime)},
                            true, "error inserting training path ...");
    path.setReplyFrom = false;
    path.getKeyAsRequested = true;
    path.echoFailed = true;
    registry.addHandler<STimeHandler>("STrainingPath", path, STimeRules());

    // The three searches share one family, so a search for steps is checked against a list that
    // also holds training_tb. make_pair gives all three entries the same type, which the braced
    // list needs.
    for (auto s : {std::make_pair("STrainingSearch", "urn:xmpp:zvtrainingsearch"),
                   std::make_pair("STrainingDetailSearch", "urn:xmpp:zvtrainingdetailsearch"),
                   std::make_pair("STrainingPathSearch", "urn:xmpp:zvtrainingpathsearch")})
        registry.addSearch(s.first,
                           search(s.second, trainingFamily, SSearchDesc::PlainPeriod, "created_on",
                                  SSearchDesc::LogExecuted));

    // Overtime rules: the one versioned entity of staff time.
    SEntityDesc overtime = desc("urn:xmpp:zvovertime", "over_time_tb",
                                {f("id"), f("name"), f("status"), f("store"), f("start", T::DateTime),
                                 f("end", T::DateTime), f("length", T::Int), f("repeat", T::Bool, "reoccur")},
                                true, "error inserting over time : ");
    // The version joins the store attribute that desc() has already added; it is an integer on the
    // wire, to go with IntVersion below.
    overtime.wire.queryAttrs << f("version", T::Int);
    overtime.version = SEntityDesc::IntVersion;
    // The path is spelled /overtime_tb while the table is over_time_tb. They are set separately,
    // and neither can be derived from the other.
    overtime.path = QStringLiteral("/overtime_tb");
    registry.addHandler<STimeHandler>("SOverTime", overtime, STimeRules());
    // Start and end are read but not applied.
    registry.addSearch("SOverTimeSearch", search("urn:xmpp:zvovertimesearch", {"over_time_tb"}, SSearchDesc::Plain));

    SEntityDesc expense = desc("urn:xmpp:zvexpense", "expense_tb",
                               {f("id"), f("kind"), f("name"), f("status"), f("store"), f("submit_by"),
                                f("approved_by"), f("amount", T::Double), f("time_stamp", T::DateTime),
                                f("description")},
                               true, "error inserting expense : ");
    // The day's expense report and search find an expense by time_stamp: one
    // sent without it is of the time it is stored.
    expense.stampAbsent = QStringLiteral("time_stamp");
    registry.addHandler<STimeHandler>("SExpense", expense, STimeRules());
    // The expense stanza has no created_on, so the period goes by time_stamp, the field that
    // stampAbsent covers.
    registry.addSearch("SExpenseSearch",
                       search("urn:xmpp:zvexpensesearch", {"expense_tb"}, SSearchDesc::PlainPeriod, "time_stamp"));

    // All fields are text, the parts of the date and time included.
    QList<ZVField> schedule;
    for (const char *n : {"id", "name", "status", "store", "station", "bjid", "year", "month", "week", "day", "hour",
                          "minute", "second", "message"})
        schedule << f(n);
    registry.addHandler<STimeHandler>("SScheduler",
                                      desc("urn:xmpp:zvscheduler", "scheduler_tb", schedule, true,
                                           "error inserting scheduler : "),
                                      STimeRules());

    // start and end are the period that the overlap search compares; day_start and day_end play no
    // part in it.
    SEntityDesc chart = desc("urn:xmpp:zvtimechart", "time_chart_tb",
                             {f("id"), f("kind"), f("name"), f("status"), f("store"), f("start", T::DateTime, "", true),
                              f("end", T::DateTime, "", true), f("week_day", T::Int), f("message"),
                              f("day_start", T::DateTime), f("day_end", T::DateTime)},
                             true, "error inserting time chart : ");
    registry.addHandler<STimeHandler>("STimeChart", chart, STimeRules());
    // The shape stays Plain and created_on is passed only to reach the log argument:
    // overlapCondition() names the start and end columns itself.
    const SSearchDesc chartSearch = search("urn:xmpp:zvtimechartsearch", {"time_chart_tb"}, SSearchDesc::Plain,
                                           "created_on", SSearchDesc::LogExecuted);
    // Registered as a handler because statement() is overridden. For a chart from 9 to 17, a
    // request from 16 to 20 matches since 16 lies within the chart, one from 8 to 18 matches since
    // the chart's start lies within the request, and one from 18 to 20 does not. BETWEEN includes
    // its ends, so a request starting at 17 still matches.
    registry.addHandler<STimeChartSearchHandler>(QStringLiteral("STimeChartSearch"), chartSearch);
}
