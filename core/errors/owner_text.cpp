/*
 * Turns an Error's kind into a Chinese sentence and places it before the technical text.
 * describe_failure picks the sentence by trying the HTTP status, then the system error number,
 * then the client's own kind. The other functions add the separator, the caller's fixed text and
 * the cause chain around that choice. Nothing here keeps state.
 */
#include "core/errors/owner_text.h"

#include <cerrno>
#include <cstring>

#include "core/http/client.h"

namespace tessarix {

namespace {

// The number stays in the sentence even without a hint: 400 gives just "服务器返回 HTTP 400", while 503
// falls under the >= 500 test and gains the retry-later wording.
std::string describe_status(int status) {
  std::string s = "服务器返回 HTTP " + std::to_string(status);
  if (status == 401 || status == 403) return s + "，没有访问权限";
  if (status == 404) return s + "，找不到所请求的服务";
  if (status == 429) return s + "，请求过于频繁";
  if (status >= 500) return s + "，服务器暂时无法处理请求";
  return s;
}

// On Linux some errno names share one value, such as ENOTSUP and EOPNOTSUPP, so adding the twin as
// a case label would not compile.
std::string describe_system(int err) {
  switch (err) {
    case EADDRINUSE:
      return "端口已被其他程序占用";
    case EADDRNOTAVAIL:
      return "本机没有这个地址";
    case EACCES:
    case EPERM:
      return "没有权限";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间已满";
    case ENOENT:
      return "文件或文件夹不存在";
    case EEXIST:
      return "文件已存在";
    case ENOTDIR:
      return "路径中有一段不是文件夹";
    case EISDIR:
      return "这是一个文件夹";
    case EROFS:
      return "磁盘为只读";
    case EMFILE:
    case ENFILE:
      return "打开的文件过多";
    case ENOMEM:
      return "内存不足";
    case ECONNREFUSED:
      return "连接被拒绝";
    case ETIMEDOUT:
      return "连接超时";
    case ENAMETOOLONG:
      return "文件名或路径过长";
    case EOPNOTSUPP:
      return "该文件或磁盘不支持这项操作";
    case EBUSY:
    case ETXTBSY:
      return "文件正被其他程序占用";
    case EIO:
      return "磁盘读写出错";
    case ELOOP:
      return "路径中的链接层数过多";
    case EXDEV:
      return "不能跨磁盘移动";
    case ENOTEMPTY:
      return "文件夹不是空的";
    case ENXIO:
    case ENODEV:
      return "设备不存在或不可用";
    default:
      return "系统调用失败";
  }
}

}  // namespace

std::string describe_failure(const Error& error) {
  // Zero means the kind lies outside that range. The ranges are disjoint, so at most one of these
  // lookups matches.
  if (int status = http::status_of(error)) return describe_status(status);
  if (int err = system_error_number(error)) return describe_system(err);
  switch (http::kind_of(error)) {
    case http::ErrorKind::kNone:
      return "";
    case http::ErrorKind::kTimeout:
      return "连接服务器或接收数据超时，请检查网络连接";
    case http::ErrorKind::kCancelled:
      return "请求已取消";
    case http::ErrorKind::kTooLarge:
      return "服务器返回的数据过大";
    case http::ErrorKind::kConnect:
      return "无法连接服务器，请检查网络连接和服务地址";
    case http::ErrorKind::kTls:
      return "无法与服务器建立安全连接，请检查系统时间和证书";
    case http::ErrorKind::kInterrupted:
      return "与服务器的网络传输中断";
    case http::ErrorKind::kBadUrl:
      return "服务地址无效";
    case http::ErrorKind::kTooManyRedirects:
      return "服务器重定向次数过多";
    case http::ErrorKind::kWriteFailed:
      return "无法写入下载文件";
    case http::ErrorKind::kBadRange:
      return "服务器返回的分段与请求不符";
    case http::ErrorKind::kNotAllowed:
      return "目标地址不在允许的公网范围";
    case http::ErrorKind::kOther:
      return "网络请求失败";
  }
  return "";
}

std::string described_prefix(const Error& error) {
  std::string described = describe_failure(error);
  return described.empty() ? described : described + "：";
}

std::string owner_text(std::string_view fixed, const Error& error) {
  return std::string(fixed) + described_prefix(error) + error.chain();
}

std::string owner_reply_text(const Error& error) {
  const std::string& text = error.text();
  // In UTF-8 a Chinese character starts with a byte of 0x80 or more and ASCII stays below it. The
  // cast matters where char is signed, as such a byte would compare as negative.
  const bool owners_words = !text.empty() && static_cast<unsigned char>(text.front()) >= 0x80;
  // The error is rebuilt from its text and kind alone, so chain() adds no causes to the reply.
  return owners_words ? text : owner_text("", Error(text).with_kind(error.kind()));
}

// The kind survives, so passing the result to owner_text again would insert the description a
// second time.
Error owner_error(std::string_view fixed, const Error& error) {
  return Error(owner_text(fixed, error)).with_kind(error.kind());
}

}  // namespace tessarix
