#include "inspector/page.hpp"

namespace orvantis::inspector {
namespace {

constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvantis Local HTTP Inspector</title>
<style>
body { margin: 0; padding: 24px; background: #0f172a; color: #e2e8f0;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
header { display: flex; align-items: baseline; justify-content: space-between; gap: 16px; margin-bottom: 16px; }
h1 { margin: 0; font-size: 20px; }
.note { text-align: right; color: #94a3b8; font-size: 13px; }
table { width: 100%; border-collapse: separate; border-spacing: 0; background: #1e293b;
  border-radius: 8px; overflow: hidden; }
th, td { padding: 8px 12px; text-align: left; border-bottom: 1px solid #334155; font-size: 14px; }
th { font-size: 11px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.05em; color: #94a3b8; }
tr:last-child td { border-bottom: none; }
.method { font-weight: 700; color: #38bdf8; }
.path { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; word-break: break-all; }
.s2 { color: #4ade80; }
.s3 { color: #facc15; }
.s4 { color: #fb923c; }
.s5 { color: #f87171; }
.empty { text-align: center; color: #94a3b8; padding: 24px; }
</style>
</head>
<body>
<header>
<h1>Orvantis Local HTTP Inspector</h1>
<div class="note">Tự động cập nhật mỗi 2 giây · Tối đa 200 yêu cầu gần nhất</div>
</header>
<table>
<thead><tr><th>#</th><th>Method</th><th>Path</th><th>Status</th><th>Latency</th><th>RX / TX</th><th>Peer IP</th><th>Thời gian</th></tr></thead>
<tbody id="rows"><tr><td class="empty" colspan="8">Chưa có yêu cầu HTTP nào...</td></tr></tbody>
</table>
<script>
const EMPTY = '<tr><td class="empty" colspan="8">Chưa có yêu cầu HTTP nào...</td></tr>';
function esc(v) {
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
function statusClass(s) {
  return s >= 500 ? 's5' : s >= 400 ? 's4' : s >= 300 ? 's3' : 's2';
}
function row(r) {
  const status = Number(r.status);
  return '<tr><td>' + esc(r.id) + '</td>' +
    '<td class="method">' + esc(r.method) + '</td>' +
    '<td class="path">' + esc(r.path) + '</td>' +
    '<td class="' + statusClass(status) + '">' + (status === 0 ? '-' : esc(status)) + '</td>' +
    '<td>' + esc(r.duration_ms) + ' ms</td>' +
    '<td>' + esc(r.req_bytes) + ' B / ' + esc(r.resp_bytes) + ' B</td>' +
    '<td>' + esc(r.peer_ip) + '</td>' +
    '<td>' + esc(r.timestamp) + '</td></tr>';
}
async function refresh() {
  try {
    const res = await fetch('/api/requests', { cache: 'no-store' });
    if (!res.ok) return;
    const data = await res.json();
    const items = Array.isArray(data.items) ? data.items : [];
    document.getElementById('rows').innerHTML = items.length ? items.map(row).join('') : EMPTY;
  } catch (e) {
    // A failed poll keeps what is shown; the next one tries again.
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";

}  // namespace

std::string_view inspector_page() { return kPage; }

}  // namespace orvantis::inspector
