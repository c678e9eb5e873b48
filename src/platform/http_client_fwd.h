#pragma once
namespace qm::platform {
class HttpClient;
}
