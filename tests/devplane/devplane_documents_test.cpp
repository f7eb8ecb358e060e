// The cloud document service stand-in of the local control plane, as a real process on loopback.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <memory>

#include "support/devplane_process.h"

namespace vantorel::documents_devplane {
namespace {

using testing::DevplaneOptions;
using testing::DevplaneProcess;
using testing::DevplaneSignIn;
using testing::HttpAnswer;
using testing::httpRequest;

const QString kProject = QStringLiteral("docs-test-project");

QJsonObject objectOf(const QByteArray& body) { return QJsonDocument::fromJson(body.trimmed()).object(); }

QString errorStatus(const HttpAnswer& answer) {
    return objectOf(answer.body).value("error").toObject().value("status").toString();
}

int errorCode(const HttpAnswer& answer) {
    return objectOf(answer.body).value("error").toObject().value("code").toInt();
}

QStringList fieldNames(const QJsonObject& document) {
    QStringList names = document.value("fields").toObject().keys();
    names.sort();
    return names;
}

QString stringField(const QJsonObject& document, const QString& name) {
    return document.value("fields").toObject().value(name).toObject().value("stringValue").toString();
}

QByteArray fieldsBody(const QJsonObject& fields) {
    QJsonObject typed;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        typed.insert(it.key(), QJsonObject{{"stringValue", it.value().toString()}});
    return QJsonDocument(QJsonObject{{"fields", typed}}).toJson(QJsonDocument::Compact);
}

bool isServiceTime(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z$"));
    return form.match(text).hasMatch();
}

class DocumentsDevplane : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        devplane = new DevplaneProcess(DevplaneOptions{{}, {{"FIREBASE_PROJECT_ID", kProject}}});
        if (devplane->ok()) owner = devplane->signIn();
    }
    static void TearDownTestSuite() {
        delete devplane;
        devplane = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(devplane->ok());
        ASSERT_FALSE(owner.idToken.isEmpty());
    }
    void TearDown() override {
        for (const char* name : {"documents.patchStatus", "documents.echoAlias", "documents.oversize"})
            EXPECT_TRUE(devplane->setFault(QString::fromLatin1(name), ""));
    }

    static QString documentURL(const QString& collectionAndId, const QString& query = {},
                               const QString& project = kProject) {
        return devplane->controlURL() + "/v1/projects/" + project + "/databases/(default)/documents/" +
               collectionAndId + (query.isEmpty() ? QString() : "?" + query);
    }
    static QHash<QByteArray, QByteArray> bearer(const QString& token) {
        return {{"Authorization", "Bearer " + token.toUtf8()}};
    }
    static HttpAnswer get(const QString& collectionAndId, const QString& query = {}) {
        return httpRequest("GET", documentURL(collectionAndId, query), {}, bearer(owner.idToken));
    }
    static HttpAnswer patch(const QString& collectionAndId, const QString& query, const QByteArray& body) {
        return httpRequest("PATCH", documentURL(collectionAndId, query), body, bearer(owner.idToken));
    }
    static HttpAnswer stored(const QString& collectionAndId) {
        return httpRequest("GET", devplane->controlURL() + "/__devplane/documents?path=" + collectionAndId);
    }
    static HttpAnswer seed(const QString& collectionAndId, const QByteArray& document) {
        return httpRequest("PUT", devplane->controlURL() + "/__devplane/documents?path=" + collectionAndId, document);
    }

    static inline DevplaneProcess* devplane = nullptr;
    static inline DevplaneSignIn owner;
};

TEST_F(DocumentsDevplane, PatchWithAndWithoutUpdateMaskAndReadsWithFieldMasks) {
    const QJsonObject registration{{"ownerUid", owner.uid}, {"deviceId", "dev-mask"}, {"alias", "Old"},
                                   {"status", "online"}};
    const HttpAnswer created = patch("devices/dev-mask", {}, fieldsBody(registration));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QJsonObject first = objectOf(created.body);
    EXPECT_EQ(first.value("name").toString(),
              "projects/" + kProject + "/databases/(default)/documents/devices/dev-mask");
    EXPECT_EQ(fieldNames(first), (QStringList{"alias", "deviceId", "ownerUid", "status"}));
    EXPECT_TRUE(isServiceTime(first.value("updateTime").toString()));
    EXPECT_EQ(first.value("createTime"), first.value("updateTime"));

    const HttpAnswer whole = get("devices/dev-mask");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(objectOf(whole.body), first);

    const HttpAnswer masked = get("devices/dev-mask", "mask.fieldPaths=ownerUid&mask.fieldPaths=deviceId");
    ASSERT_EQ(masked.status, 200);
    const QJsonObject maskedDocument = objectOf(masked.body);
    EXPECT_EQ(fieldNames(maskedDocument), (QStringList{"deviceId", "ownerUid"}));
    EXPECT_EQ(stringField(maskedDocument, "ownerUid"), owner.uid);
    EXPECT_EQ(maskedDocument.value("updateTime"), first.value("updateTime"));

    // Only the masked fields change; "status" in the body lies outside the mask and is ignored,
    // and the answer carries only what its own mask names.
    const HttpAnswer renamed =
        patch("devices/dev-mask", "updateMask.fieldPaths=alias&updateMask.fieldPaths=updatedAt&mask.fieldPaths=alias",
              fieldsBody({{"alias", "New"}, {"updatedAt", "x"}, {"status", "offline"}}));
    ASSERT_EQ(renamed.status, 200) << renamed.body.toStdString();
    const QJsonObject second = objectOf(renamed.body);
    EXPECT_EQ(fieldNames(second), QStringList{"alias"});
    EXPECT_EQ(stringField(second, "alias"), "New");
    EXPECT_GT(second.value("updateTime").toString(), first.value("updateTime").toString());
    EXPECT_EQ(second.value("createTime"), first.value("createTime"));
    const QJsonObject afterRename = objectOf(stored("devices/dev-mask").body);
    EXPECT_EQ(fieldNames(afterRename), (QStringList{"alias", "deviceId", "ownerUid", "status", "updatedAt"}));
    EXPECT_EQ(stringField(afterRename, "status"), "online");

    // A masked field the body lacks is deleted.
    ASSERT_EQ(patch("devices/dev-mask", "updateMask.fieldPaths=status", fieldsBody({})).status, 200);
    EXPECT_EQ(fieldNames(objectOf(stored("devices/dev-mask").body)),
              (QStringList{"alias", "deviceId", "ownerUid", "updatedAt"}));

    // Without a mask the fields are replaced.
    const HttpAnswer replaced = patch("devices/dev-mask", {}, fieldsBody({{"alias", "Only"}}));
    ASSERT_EQ(replaced.status, 200);
    EXPECT_EQ(fieldNames(objectOf(stored("devices/dev-mask").body)), QStringList{"alias"});
    EXPECT_GT(objectOf(replaced.body).value("updateTime").toString(), second.value("updateTime").toString());
}

TEST_F(DocumentsDevplane, AMissingDocumentIsNotFoundUntilAMaskedPatchCreatesIt) {
    const QString user = "users/" + owner.uid;
    const HttpAnswer missing = get(user);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(errorCode(missing), 404);
    EXPECT_EQ(errorStatus(missing), "NOT_FOUND");
    EXPECT_EQ(stored(user).status, 404);

    const HttpAnswer written = patch(user, "updateMask.fieldPaths=language", fieldsBody({{"language", "fr"}}));
    ASSERT_EQ(written.status, 200) << written.body.toStdString();
    const HttpAnswer read = get(user);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(fieldNames(objectOf(read.body)), QStringList{"language"});
    EXPECT_EQ(stringField(objectOf(read.body), "language"), "fr");

    // Typed values other than text travel unchanged.
    const QByteArray handoff = R"({"fields":{"deviceId":{"stringValue":"dev-1"},"usedAt":{"nullValue":null},)"
                               R"("expiresAt":{"timestampValue":"2026-12-16T12:15:00Z"}}})";
    ASSERT_EQ(patch("deviceHandoffs/AbCdEfGh12345678", {}, handoff).status, 200);
    const QJsonObject fields = objectOf(stored("deviceHandoffs/AbCdEfGh12345678").body).value("fields").toObject();
    EXPECT_EQ(fields, objectOf(handoff).value("fields").toObject());
}

TEST_F(DocumentsDevplane, PreconditionsHoldOnlyForTheExactStoredState) {
    const QString stamp = QStringLiteral("2026-12-16T10:00:00.123456Z");
    ASSERT_EQ(seed("devices/dev-pre", R"({"fields":{"alias":{"stringValue":"Seeded"}},"updateTime":")" +
                                          stamp.toUtf8() + "\"}")
                  .status,
              200);
    const QByteArray body = fieldsBody({{"alias", "Changed"}});
    struct Case {
        const char* what;
        QString path;
        QString query;
        QString status;  // empty: accepted
    };
    const Case cases[] = {
        {"later time", "devices/dev-pre", "currentDocument.updateTime=2026-12-16T10:00:00.123457Z",
         "FAILED_PRECONDITION"},
        {"same instant, other text", "devices/dev-pre", "currentDocument.updateTime=2026-12-16T10:00:00.123456000Z",
         "FAILED_PRECONDITION"},
        {"exists=false on a stored one", "devices/dev-pre", "currentDocument.exists=false", "FAILED_PRECONDITION"},
        {"exists=true on a missing one", "devices/dev-none", "currentDocument.exists=true", "FAILED_PRECONDITION"},
        {"time on a missing one", "devices/dev-none", "currentDocument.updateTime=" + stamp, "FAILED_PRECONDITION"},
        {"both preconditions", "devices/dev-pre", "currentDocument.exists=true&currentDocument.updateTime=" + stamp,
         "INVALID_ARGUMENT"},
        {"time twice", "devices/dev-pre",
         "currentDocument.updateTime=" + stamp + "&currentDocument.updateTime=" + stamp, "INVALID_ARGUMENT"},
        {"exists not a boolean", "devices/dev-pre", "currentDocument.exists=yes", "INVALID_ARGUMENT"},
        {"exact time", "devices/dev-pre", "currentDocument.updateTime=" + stamp, {}},
        {"the same time once more", "devices/dev-pre", "currentDocument.updateTime=" + stamp, "FAILED_PRECONDITION"},
        {"exists=false on a missing one", "devices/dev-new", "currentDocument.exists=false", {}},
        {"exists=true on a stored one", "devices/dev-new", "currentDocument.exists=true", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray before = stored(c.path).body;
        const HttpAnswer answer = patch(c.path, c.query, body);
        if (c.status.isEmpty()) {
            EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
            EXPECT_EQ(stringField(objectOf(stored(c.path).body), "alias"), "Changed");
        } else {
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(errorCode(answer), 400);
            EXPECT_EQ(errorStatus(answer), c.status);
            EXPECT_EQ(stored(c.path).body, before);  // nothing written, nothing created
        }
    }
}

TEST_F(DocumentsDevplane, OnlyTokensIssuedHereForThisProjectAndOwnerAreServed) {
    ASSERT_EQ(seed("devices/dev-auth", fieldsBody({{"alias", "A"}})).status, 200);
    const QString url = documentURL("devices/dev-auth");
    struct Case {
        const char* what;
        QString url;
        QHash<QByteArray, QByteArray> headers;
        int status;
    };
    const Case cases[] = {
        {"no token", url, {}, 401},
        {"not a bearer", url, {{"Authorization", "Basic " + owner.idToken.toUtf8()}}, 401},
        {"shaped like one but not issued here", url,
         bearer(testing::unsignedIdentityToken(owner.uid, kProject)), 401},
        {"other project", documentURL("devices/dev-auth", {}, "other-project"), bearer(owner.idToken), 403},
        {"another owner's user document", documentURL("users/someone-else"), bearer(owner.idToken), 403},
        {"unknown collection", documentURL("secrets/dev-auth"), bearer(owner.idToken), 404},
        {"another database", QString(url).replace("(default)", "other"), bearer(owner.idToken), 404},
        {"encoded segments", QString(url).replace("(default)", "%28default%29").replace("dev-auth", "dev%2Dauth"),
         bearer(owner.idToken), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* method : {"GET", "PATCH"}) {
            const HttpAnswer answer = httpRequest(method, c.url, fieldsBody({{"alias", "B"}}), c.headers);
            EXPECT_EQ(answer.status, c.status) << method;
            if (c.status != 200) {
                EXPECT_EQ(errorCode(answer), c.status) << method;
                EXPECT_FALSE(errorStatus(answer).isEmpty()) << method;
            }
        }
    }
    // Only the encoded-path case wrote.
    EXPECT_EQ(stringField(objectOf(stored("devices/dev-auth").body), "alias"), "B");
}

TEST_F(DocumentsDevplane, BodiesAreReadStrictly) {
    const QByteArray bodies[] = {
        "not json",
        "[]",
        R"({"fields":{"alias":{"stringValue":"a"}},"fields":{}})",
        R"({"fields":{"alias":{"stringValue":"a","stringValue":"b"}}})",
        R"({"fields":{"alias":"bare text"}})",
        R"({"fields":{"alias":{"stringValue":1}}})",
        R"({"fields":{"alias":{"stringValue":"a","nullValue":null}}})",
        R"({"fields":{"at":{"timestampValue":"yesterday"}}})",
        R"({"fields":[]})",
    };
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        const HttpAnswer answer = patch("devices/dev-strict", {}, body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(errorStatus(answer), "INVALID_ARGUMENT");
        EXPECT_EQ(seed("devices/dev-strict", body).status, 400);
    }
    EXPECT_EQ(stored("devices/dev-strict").status, 404);
}

TEST_F(DocumentsDevplane, TestRoutesSeedAndReadTheStore) {
    for (const char* path : {"", "devices", "devices/", "secrets/x", "devices/a/b", "devices/.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(stored(QString::fromLatin1(path)).status, 400);
        EXPECT_EQ(seed(QString::fromLatin1(path), fieldsBody({})).status, 400);
    }
    EXPECT_EQ(seed("devices/dev-seed", R"({"fields":{},"updateTime":"soon"})").status, 400);

    const HttpAnswer seeded = seed("devices/dev-seed", fieldsBody({{"ownerUid", owner.uid}, {"alias", "S"}}));
    ASSERT_EQ(seeded.status, 200);
    EXPECT_TRUE(isServiceTime(objectOf(seeded.body).value("updateTime").toString()));
    EXPECT_EQ(objectOf(stored("devices/dev-seed").body), objectOf(seeded.body));
    EXPECT_EQ(objectOf(get("devices/dev-seed").body), objectOf(seeded.body));

    // Reseeding replaces the document.
    ASSERT_EQ(seed("devices/dev-seed", fieldsBody({{"alias", "T"}})).status, 200);
    EXPECT_EQ(fieldNames(objectOf(get("devices/dev-seed").body)), QStringList{"alias"});
}

TEST_F(DocumentsDevplane, FaultSwitchesBendAnswersOnly) {
    ASSERT_EQ(seed("devices/dev-fault", fieldsBody({{"alias", "Stored"}, {"deviceId", "dev-fault"}})).status, 200);
    ASSERT_EQ(seed("users/" + owner.uid, fieldsBody({{"language", "en"}})).status, 200);

    // patchStatus: the answer is refused and nothing is stored.
    ASSERT_TRUE(devplane->setFault("documents.patchStatus", "503"));
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer refused =
            patch("devices/dev-fault", "updateMask.fieldPaths=alias", fieldsBody({{"alias", "X"}}));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(errorCode(refused), 503);
        EXPECT_EQ(errorStatus(refused), "UNAVAILABLE");
    }
    EXPECT_EQ(stringField(objectOf(stored("devices/dev-fault").body), "alias"), "Stored");
    ASSERT_TRUE(devplane->setFault("documents.patchStatus", ""));

    // echoAlias: a device PATCH answers the switch's alias but stores what was sent; users are untouched.
    ASSERT_TRUE(devplane->setFault("documents.echoAlias", "Echoed"));
    const HttpAnswer echoed = patch("devices/dev-fault", "updateMask.fieldPaths=alias&mask.fieldPaths=alias",
                                    fieldsBody({{"alias", "Sent"}}));
    ASSERT_EQ(echoed.status, 200);
    EXPECT_EQ(stringField(objectOf(echoed.body), "alias"), "Echoed");
    EXPECT_EQ(stringField(objectOf(stored("devices/dev-fault").body), "alias"), "Sent");
    const HttpAnswer user =
        patch("users/" + owner.uid, "updateMask.fieldPaths=language", fieldsBody({{"language", "de"}}));
    EXPECT_EQ(fieldNames(objectOf(user.body)), QStringList{"language"});
    ASSERT_TRUE(devplane->setFault("documents.echoAlias", ""));

    // oversize: device reads are one byte over the agent's bound and still one JSON document.
    ASSERT_TRUE(devplane->setFault("documents.oversize", "devices"));
    const HttpAnswer big = get("devices/dev-fault", "mask.fieldPaths=alias");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body.size(), 8193);
    EXPECT_EQ(stringField(objectOf(big.body), "alias"), "Sent");
    EXPECT_LT(get("users/" + owner.uid).body.size(), 8193);
    EXPECT_LT(patch("devices/dev-fault", {}, fieldsBody({{"alias", "P"}})).body.size(), 8193);
}

}  // namespace
}  // namespace vantorel::documents_devplane
