// In-memory model of a scenario: a HAR 1.2 log plus the tool's own `ex` section.
// Field names are the JSON keys (matched without regard to case when decoding).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrun::scenario {

// A wall-clock instant with the zone offset it was written in. `set` is false for the
// zero instant (nothing read from the file and not yet replaced by the run).
struct TimePoint {
  std::int64_t unixNanos = 0;
  std::int32_t offsetSeconds = 0;
  bool set = false;
};

struct FuncData {
  bool Run = false;
  std::vector<std::string> Args;
  std::string Result;
};
BOOST_DESCRIBE_STRUCT(FuncData, (), (Run, Args, Result))

struct LuaInfo {
  std::string File;
  bool Run = false;
  std::map<std::string, FuncData> Functions;
};
BOOST_DESCRIBE_STRUCT(LuaInfo, (), (File, Run, Functions))

struct Dict {
  std::vector<std::string> Values;
};
BOOST_DESCRIBE_STRUCT(Dict, (), (Values))

// A value a response delivers that later requests of the same pass send back as {{Name}}.
// From: "body", "url", "header:<name>" or "cookie:<name>"; one of Regex (group 1, or the whole
// match), Xpath (body only) and Json (a JSON pointer, body only).
struct ExtractRule {
  std::string Name;
  std::string From;
  std::string Regex;
  std::string Xpath;
  std::string Json;
};
BOOST_DESCRIBE_STRUCT(ExtractRule, (), (Name, From, Regex, Xpath, Json))

// A data source: rows of a CSV or JSON file that requests name as {{source.column}}.
// Mode: "per-user" (the default), "per-pass", "random" or "circular"; Exhausted, for the
// first two: "stop" (the default) or "wrap".
struct DataSpec {
  std::string File;
  std::string Mode;
  std::string Exhausted;
};
BOOST_DESCRIBE_STRUCT(DataSpec, (), (File, Mode, Exhausted))

struct EX {
  std::string Title;
  std::string Author;
  std::string Organization;
  bool Breakonerror = false;
  LuaInfo Intro;
  LuaInfo Outro;
  std::string Connection;
  std::map<std::string, Dict> Dicts;
  std::string Useragent;
  TimePoint StartTime;
  // Pointing a recording at another environment (all empty: replayed as recorded).
  std::map<std::string, std::string> Hosts;  // origin to origin, "*." for subdomains
  std::vector<std::string> Include;          // RE2 patterns over the recorded URL
  std::vector<std::string> Exclude;          // the same, or the preset "@static"
  std::string Thinktime;                     // "recorded": waits as recorded; else the sleeps
  float Thinktimecap = 30;                   // seconds, bound of each recorded wait
  // "session": a cookie jar per pass; empty or "recorded": the recorded Cookie headers.
  std::string Cookies;
  // Pass/fail conditions on the results, as the -th option takes them ("p95<500").
  std::vector<std::string> Thresholds;
  std::map<std::string, DataSpec> Data;  // by source name
  // "1.1", "2", "recorded" or "2c": the protocol requests go out over (empty: HTTP/1.1).
  std::string Http;
  // "recorded": the requests a page sent at once go out together (empty or "none": one by one).
  std::string Concurrency;
};
BOOST_DESCRIBE_STRUCT(EX, (),
                      (Title, Author, Organization, Breakonerror, Intro, Outro, Connection, Dicts,
                       Useragent, StartTime, Hosts, Include, Exclude, Thinktime, Thinktimecap,
                       Cookies, Thresholds, Data, Http, Concurrency))

struct Creator {
  std::string Name;
  std::string Version;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Creator, (), (Name, Version, Comment))

struct Browser {
  std::string Name;
  std::string Version;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Browser, (), (Name, Version, Comment))

struct PageTiming {
  std::int64_t OnContentLoad = 0;
  std::int64_t OnLoad = 0;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(PageTiming, (), (OnContentLoad, OnLoad, Comment))

struct Page {
  std::string StartedDateTime;
  std::string Id;
  std::string Title;
  scenario::PageTiming PageTiming;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Page, (), (StartedDateTime, Id, Title, PageTiming, Comment))

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string Expires;
  bool HttpOnly = false;
  bool Secure = false;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Cookie, (), (Name, Value, Path, Domain, Expires, HttpOnly, Secure, Comment))

struct NVP {
  std::string Name;
  std::string Value;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(NVP, (), (Name, Value, Comment))

struct PostParam {
  std::string Name;
  std::string Value;
  std::string FileName;
  std::string ContentType;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(PostParam, (), (Name, Value, FileName, ContentType, Comment))

struct PostData {
  std::string MimeType;
  std::vector<PostParam> Params;
  std::string Text;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(PostData, (), (MimeType, Params, Text, Comment))

struct Request {
  std::string Method;
  std::string Url;
  std::string HttpVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  std::vector<NVP> QueryString;
  scenario::PostData PostData;
  std::int64_t HeaderSize = 0;
  std::int64_t BodySize = 0;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Request, (),
                      (Method, Url, HttpVersion, Cookies, Headers, QueryString, PostData,
                       HeaderSize, BodySize, Comment))

struct Content {
  std::int64_t Size = 0;
  std::int64_t Compression = 0;
  std::string MimeType;
  std::string Text;
  std::string Encoding;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Content, (), (Size, Compression, MimeType, Text, Encoding, Comment))

struct Response {
  std::int64_t Status = 0;
  std::string StatusText;
  std::string HttpVersion;
  std::vector<Cookie> Cookies;
  std::vector<NVP> Headers;
  scenario::Content Content;
  std::string RedirectURL;
  std::int64_t HeadersSize = 0;
  std::int64_t BodySize = 0;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Response, (),
                      (Status, StatusText, HttpVersion, Cookies, Headers, Content, RedirectURL,
                       HeadersSize, BodySize, Comment))

struct CacheObject {
  std::string Expires;
  std::string LastAccess;
  std::string ETag;
  std::int64_t HitCount = 0;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(CacheObject, (), (Expires, LastAccess, ETag, HitCount, Comment))

struct Cache {
  CacheObject BeforeRequest;
  CacheObject AfterRequest;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(Cache, (), (BeforeRequest, AfterRequest, Comment))

struct PageTimings {
  std::int64_t Blocked = 0;
  std::int64_t Dns = 0;
  std::int64_t Connect = 0;
  std::int64_t Send = 0;
  std::int64_t Wait = 0;
  std::int64_t Receive = 0;
  std::int64_t Ssl = 0;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(PageTimings, (), (Blocked, Dns, Connect, Send, Wait, Receive, Ssl, Comment))

struct Entry {
  std::string Pageref;
  std::string StartedDateTime;
  float Time = 0;
  scenario::Request Request;
  scenario::Response Response;
  scenario::Cache Cache;
  scenario::PageTimings PageTimings;
  std::string ServerIPAddress;
  std::string Connection;
  std::string Comment;
  // Extension fields of the tool.
  std::string Xpath;
  std::int64_t Sleep = 0;
  std::string Marker;
  std::vector<ExtractRule> Extract;
};
BOOST_DESCRIBE_STRUCT(Entry, (),
                      (Pageref, StartedDateTime, Time, Request, Response, Cache, PageTimings,
                       ServerIPAddress, Connection, Comment, Xpath, Sleep, Marker, Extract))

struct HAR {
  std::string Version;
  scenario::Creator Creator;
  scenario::Browser Browser;
  std::vector<Page> Pages;
  std::vector<Entry> Entries;
  std::string Comment;
};
BOOST_DESCRIBE_STRUCT(HAR, (), (Version, Creator, Browser, Pages, Entries, Comment))

struct HARex {
  EX Ex;
  HAR Log;
};
BOOST_DESCRIBE_STRUCT(HARex, (), (Ex, Log))

}  // namespace kestrun::scenario
