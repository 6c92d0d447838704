// The web configuration file that Prometheus exporters share (--web-config FILE): HTTPS from a
// certificate and key, and users allowed in with bcrypt-hashed passwords.
//
//   tls_server_config:
//     cert_file: server.crt     # relative to the file's folder
//     key_file: server.key
//   basic_auth_users:
//     prometheus: $2y$10$...
#pragma once

#include <map>
#include <string>

struct WebConfig
{
    // PEM texts, both empty for plain HTTP.
    std::string certificate;
    std::string key;
    // User name to bcrypt hash; empty when anyone may come in.
    std::map<std::string, std::string> users;
    // A hash of the users' greatest cost for names that are not users, so that they cost as much.
    std::string unknownUserHash;
};

// Reads and checks FILE; false with what is wrong (and where) in error.
bool LoadWebConfig(const std::string &file, WebConfig &config, std::string &error);

// Whether user and password are allowed in: a password is checked against its user's hash with
// crypt_r and the whole result compared in constant time; a user that does not exist costs the same.
bool CheckUser(const WebConfig &config, const std::string &user, const std::string &password);
