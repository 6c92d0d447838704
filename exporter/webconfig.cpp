/*
 * Loads the web configuration into a WebConfig and checks logins against it. LoadWebConfig reads
 * the file, readConfig parses it and refuses unknown keys before readTls and readUsers fill in the
 * certificate, key and users. The first problem stops the load, and its message gains the file
 * name on the way out. CheckUser then relies on what readUsers established: each stored hash is
 * one crypt_r accepts, and unknownUserHash is set whenever there are users.
 */
#include "webconfig.h"

#include <crypt.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Settings of the shared format that this exporter does not implement: refused rather than ignored,
// since ignoring one (client certificates, say) would let in whom the file means to keep out.
const std::set<std::string> KNOWN_TLS_KEYS = { "cert_file", "key_file" };
const std::set<std::string> KNOWN_TOP_KEYS = { "tls_server_config", "basic_auth_users", "http_server_config" };
const std::set<std::string> KNOWN_HTTP_KEYS = { "http2" }; // this server speaks HTTP/1.1 alone

std::string where(const YAML::Node &node)
{
    // yaml-cpp counts lines from 0, editors from 1.
    return "line " + std::to_string(node.Mark().line + 1);
}

std::string folderOf(const std::string &file)
{
    const size_t slash = file.rfind('/');
    // "/etc/web.yml" gives "/etc", "web.yml" gives ".", and "/web.yml" keeps its slash and gives
    // "/", not an empty string.
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

bool readFile(const std::string &path, std::string &text, std::string &error)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << stream.rdbuf();
    text = content.str();
    return true;
}

// bcrypt's own prefixes; crypt_r knows other methods too, which the shared format does not allow.
bool isBcrypt(const std::string &hash)
{
    return hash.size() == 60
        && (hash.rfind("$2a$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2y$", 0) == 0);
}

// Compares all of a and b, whatever their first difference.
bool sameInConstantTime(const char *a, size_t aLength, const std::string &b)
{
    // A difference in length is recorded first, since the loop runs over b alone and reads 0 past
    // the end of a. Differences are gathered with |= and there is no early exit, so the time does
    // not tell how many characters matched.
    unsigned char difference = aLength != b.size();
    for (size_t i = 0; i < b.size(); ++i)
        difference |= (i < aLength ? a[i] : 0) ^ b[i];
    return difference == 0;
}

bool readTls(const YAML::Node &node, const std::string &folder, WebConfig &config, std::string &error)
{
    if (!node.IsMap()) {
        error = where(node) + ": tls_server_config must hold cert_file and key_file";
        return false;
    }
    for (const auto &entry : node)
        if (!KNOWN_TLS_KEYS.count(entry.first.Scalar())) {
            error = where(entry.first) + ": tls_server_config: " + entry.first.Scalar() + " is not supported";
            return false;
        }
    const YAML::Node cert = node["cert_file"];
    const YAML::Node key = node["key_file"];
    if (!cert || !key || !cert.IsScalar() || !key.IsScalar() || cert.Scalar().empty() || key.Scalar().empty()) {
        error = where(node) + ": tls_server_config needs both cert_file and key_file";
        return false;
    }
    // path[0] relies on the check above having refused empty names.
    const auto resolve = [&](const std::string &path) { return path[0] == '/' ? path : folder + "/" + path; };
    return readFile(resolve(cert.Scalar()), config.certificate, error)
        && readFile(resolve(key.Scalar()), config.key, error);
}

bool readUsers(const YAML::Node &node, WebConfig &config, std::string &error)
{
    // A key with nothing under it parses as null and counts as no users, not as an error.
    if (node.IsNull())
        return true;
    if (!node.IsMap()) {
        error = where(node) + ": basic_auth_users must map user names to bcrypt hashes";
        return false;
    }
    int cost = 0;
    for (const auto &entry : node) {
        const std::string user = entry.first.Scalar();
        // A list or map in place of a hash becomes an empty string, which isBcrypt then refuses.
        const std::string hash = entry.second.IsScalar() ? entry.second.Scalar() : std::string();
        // crypt_r needs its work area zeroed before first use, so each call gets a fresh one.
        crypt_data data = {};
        // A hash crypt_r cannot use as its setting gives "*0" or "*1", never itself.
        const char *check = isBcrypt(hash) ? crypt_r("", hash.c_str(), &data) : nullptr;
        // Basic authentication separates name and password at the first colon, so a name
        // containing one could never match. The trial hash above shows at load time, not at the
        // first login, whether crypt_r can work with the entry.
        if (user.empty() || user.find(':') != std::string::npos || !check || check[0] == '*') {
            error = where(entry.first) + ": user '" + user + "' needs a bcrypt hash ($2y$...)";
            return false;
        }
        config.users[user] = hash;
        // Characters 4 and 5 hold the cost: "$2y$10$..." gives 10. isBcrypt has ensured the length
        // and crypt_r has accepted the setting, so stoi finds digits there.
        cost = std::max(cost, std::stoi(hash.substr(4, 2)));
    }
    if (!config.users.empty()) {
        // A bcrypt setting has a two-digit cost and 22 characters of salt, for which "." is a
        // valid character. Users with costs 5 and 8 lead to "$2b$08$" and 22 dots.
        const std::string setting
            = "$2b$" + std::string(cost < 10 ? "0" : "") + std::to_string(cost) + "$" + std::string(22, '.');
        crypt_data data = {};
        const char *hash = crypt_r("", setting.c_str(), &data);
        // If crypt_r refuses the setting, a real user's hash stands in, so that unknown names
        // still cost a computation. It cannot let them in, as CheckUser also requires the name to
        // be found.
        config.unknownUserHash = hash && hash[0] != '*' ? hash : config.users.begin()->second;
    }
    return true;
}

} // namespace

namespace {

bool readConfig(const std::string &file, const std::string &text, WebConfig &config, std::string &error)
{
    try {
        const YAML::Node root = YAML::Load(text);
        // An empty file is valid and leaves the defaults: plain HTTP and no users.
        if (root.IsNull())
            return true;
        if (!root.IsMap()) {
            error = "not a map of settings";
            return false;
        }
        for (const auto &entry : root)
            if (!KNOWN_TOP_KEYS.count(entry.first.Scalar())) {
                error = where(entry.first) + ": " + entry.first.Scalar() + " is not supported";
                return false;
            }
        if (const YAML::Node http = root["http_server_config"]; http && !http.IsNull()) {
            for (const auto &entry : http)
                if (!KNOWN_HTTP_KEYS.count(entry.first.Scalar())) {
                    error = where(entry.first) + ": http_server_config: " + entry.first.Scalar() + " is not supported";
                    return false;
                }
        }
        if (const YAML::Node tls = root["tls_server_config"]; tls && !readTls(tls, folderOf(file), config, error))
            return false;
        if (const YAML::Node users = root["basic_auth_users"]; users && !readUsers(users, config, error))
            return false;
    } catch (const YAML::Exception &exception) {
        // Syntax errors from Load and wrong accesses to nodes both arrive here, so callers see
        // only false and a message.
        error = "line " + std::to_string(exception.mark.line + 1) + ": " + exception.msg;
        return false;
    }
    return true;
}

} // namespace

bool LoadWebConfig(const std::string &file, WebConfig &config, std::string &error)
{
    config = WebConfig {};
    std::string text;
    if (!readFile(file, text, error))
        return false;
    if (readConfig(file, text, config, error))
        return true;
    // Only messages from readConfig need the file name; the one from readFile above names its path
    // already.
    error = file + ": " + error;
    // Drops what was read before the failure, such as a certificate whose users section was then
    // refused.
    config = WebConfig {};
    return false;
}

bool CheckUser(const WebConfig &config, const std::string &user, const std::string &password)
{
    const auto found = config.users.find(user);
    // Known or not, the name leads to one crypt_r call. With no users the answer is false, so a
    // caller that lets anyone in must test users.empty() itself.
    const std::string &hash = found != config.users.end() ? found->second : config.unknownUserHash;
    crypt_data data = {};
    // The stored hash serves as the setting: crypt_r takes method, cost and salt from its start,
    // and the right password reproduces the whole string. The result may point into data, which
    // must outlive the comparison.
    const char *computed = crypt_r(password.c_str(), hash.c_str(), &data);
    const bool same = computed && sameInConstantTime(computed, std::strlen(computed), hash);
    // The name is tested only after the hashing; returning early for an unknown one would make its
    // answer quicker.
    return same && found != config.users.end();
}
