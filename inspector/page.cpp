/*
 * Holds the inspector's web page, with its markup, styles and scripts, as one constant string. The
 * first script fetches the request list every two seconds and rebuilds the table from it. The
 * second runs the detail pane: a click on a row loads that record into `current`, and replay, edit
 * and copy as curl then act on it. The second script uses esc() and refresh() from the first, and
 * looks up the pane and buttons as soon as it runs, so it has to stay after both the first script
 * and the pane's markup.
 */
#include "inspector/page.hpp"

namespace orvantis::inspector {
namespace {

// The raw string ends at )html", so the page can't contain that sequence; backslashes reach the
// browser as written. Each refresh replaces the rows, so the selection lives in `current` and a
// MutationObserver calls mark() to restore it. Clicks and mark() read the id with parseInt from
// the first cell, which must therefore start with the number: "12 ↻" gives 12, while the
// empty-list row gives NaN and is ignored. After a replay, refresh() runs before show() so the new
// row can be marked, and the success message comes last because show() clears it.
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
.replay { color: #a78bfa; font-size: 12px; }
#rows tr { cursor: pointer; }
#rows tr:hover td { background: #334155; }
#rows tr.sel td { background: #273549; }
#rows tr.sel td:first-child { box-shadow: inset 3px 0 #38bdf8; }
body.with-detail { padding-right: calc(min(640px, 50vw) + 24px); }
.detail { position: fixed; top: 0; right: 0; bottom: 0; width: min(640px, 50vw); box-sizing: border-box;
  overflow-y: auto; background: #111827; border-left: 1px solid #334155; padding: 16px 20px; }
.detail[hidden], .detail form[hidden], .detail pre[hidden] { display: none; }
.detail-head { display: flex; justify-content: space-between; align-items: center; gap: 8px; }
.detail h2 { margin: 0; font-size: 17px; }
.detail h3 { margin: 18px 0 6px; font-size: 12px; text-transform: uppercase; letter-spacing: 0.05em; color: #94a3b8; }
.actions { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; margin: 12px 0; }
.btn { background: #0284c7; color: #f8fafc; border: 0; border-radius: 6px; padding: 6px 12px; font-size: 13px; cursor: pointer; }
.btn.ghost { background: #334155; }
.btn:disabled { opacity: 0.5; cursor: default; }
.msg { font-size: 13px; color: #94a3b8; }
.msg.err { color: #f87171; }
.facts { display: grid; grid-template-columns: max-content 1fr; gap: 4px 12px; font-size: 13px; margin: 0; }
.facts dt { color: #94a3b8; }
.facts dd { margin: 0; word-break: break-all; }
.line { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 13px; word-break: break-all; margin-bottom: 6px; }
table.headers { border-radius: 6px; }
table.headers td { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 12px;
  padding: 4px 8px; word-break: break-all; vertical-align: top; }
table.headers td:first-child { color: #38bdf8; white-space: nowrap; }
pre { background: #0b1120; border: 1px solid #334155; border-radius: 6px; padding: 8px; margin: 6px 0;
  font-size: 12px; white-space: pre-wrap; word-break: break-all; max-height: 360px; overflow: auto; }
.note-small { font-size: 12px; color: #94a3b8; margin: 6px 0; }
.detail form label { display: block; font-size: 12px; color: #94a3b8; margin-top: 8px; }
.detail input, .detail textarea { width: 100%; box-sizing: border-box; background: #0b1120; color: #e2e8f0;
  border: 1px solid #334155; border-radius: 6px; padding: 6px; font-family: ui-monospace, monospace; font-size: 12px; }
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
  return '<tr><td>' + esc(r.id) + (r.replay_of ? ' <span class="replay" title="Phát lại của #' + esc(r.replay_of) + '">↻</span>' : '') + '</td>' +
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
<aside id="detail" class="detail" hidden>
<div class="detail-head"><h2 id="d-title">Chi tiết yêu cầu</h2><button id="d-close" class="btn ghost" title="Đóng">✕</button></div>
<div class="actions">
<button id="d-replay" class="btn">Phát lại</button>
<button id="d-edit" class="btn ghost">Sửa rồi phát lại</button>
<button id="d-curl" class="btn ghost">Sao chép dạng curl</button>
<span id="d-msg" class="msg"></span>
</div>
<pre id="d-curl-text" hidden></pre>
<form id="d-form" hidden>
<label for="f-method">Method</label><input id="f-method">
<label for="f-path">Path</label><input id="f-path">
<label for="f-headers">Header (mỗi dòng một "Tên: giá trị")</label><textarea id="f-headers" rows="6"></textarea>
<label for="f-body">Nội dung</label><textarea id="f-body" rows="6"></textarea>
<div class="actions"><button type="submit" id="f-send" class="btn">Gửi</button><button type="button" id="f-cancel" class="btn ghost">Hủy</button></div>
</form>
<div id="d-body"></div>
</aside>
<script>
// The detail pane: a click on a row shows its heads and bodies; replay and
// "copy as curl" act on the record shown. Text from the wire goes through esc().
(() => {
  const $ = (id) => document.getElementById(id);
  const pane = $('detail');
  let current = null;  // the record shown
  let tunnels = null;  // tunnel_id -> public URL, loaded on first use

  function bytes(n) { return esc(n) + ' B'; }
  function headerOf(part, name) {
    const h = (part.headers || []).find((x) => x.name.toLowerCase() === name);
    return h ? h.value : '';
  }
  function bodyView(part, id) {
    const b = part.body;
    let size = bytes(b.size);
    if (b.truncated) size += ' · chỉ giữ ' + bytes(b.kept) + ' đầu';
    if (b.dropped) size += ' · nội dung đã được bỏ để giữ giới hạn bộ nhớ';
    let shown = '';
    if (b.size === 0) {
      shown = '<p class="note-small">(không có nội dung)</p>';
    } else if (b.dropped) {
      shown = '';
    } else if (b.encoding === 'base64') {
      shown = '<p class="note-small">Nội dung nhị phân, dạng base64:</p><pre id="' + id + '">' + esc(b.data) + '</pre>';
    } else {
      let text = b.data;
      const type = headerOf(part, 'content-type').toLowerCase();
      if (type.includes('json') || /^\s*[\[{]/.test(text)) {
        try { text = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* shown as sent */ }
      }
      shown = '<pre id="' + id + '">' + esc(text) + '</pre>';
    }
    return '<p class="note-small">Kích thước: ' + size + '</p>' + shown;
  }
  function headersTable(part, id) {
    const rows = (part.headers || []).map((h) => '<tr><td>' + esc(h.name) + '</td><td>' + esc(h.value) + '</td></tr>');
    return rows.length ? '<table class="headers" id="' + id + '">' + rows.join('') + '</table>'
                       : '<p class="note-small">(không có header)</p>';
  }
  function render(d) {
    $('d-title').textContent = 'Yêu cầu #' + d.id + (d.replay_of ? ' (phát lại của #' + d.replay_of + ')' : '');
    let html = '<dl class="facts">' +
      '<dt>Đường hầm</dt><dd>' + esc(d.tunnel_id) + '</dd>' +
      '<dt>Host</dt><dd>' + esc(d.host === null ? '-' : d.host) + '</dd>' +
      '<dt>Peer IP</dt><dd>' + esc(d.peer_ip) + '</dd>' +
      '<dt>Thời gian</dt><dd>' + esc(d.timestamp) + '</dd>' +
      '<dt>Phản hồi đầu tiên</dt><dd>' + (d.first_byte_ms === null ? '-' : esc(d.first_byte_ms) + ' ms') + '</dd>' +
      '<dt>Tổng thời gian</dt><dd>' + esc(d.duration_ms) + ' ms</dd>' +
      '<dt>RX / TX</dt><dd>' + bytes(d.req_bytes) + ' / ' + bytes(d.resp_bytes) + '</dd></dl>';
    if (d.limited) html += '<p class="note-small">Inspector ngừng ghi trao đổi này để giữ giới hạn bộ nhớ; đường hầm vẫn chuyển đủ dữ liệu.</p>';
    html += '<h3>Yêu cầu</h3>';
    if (d.request) {
      const q = d.request;
      html += '<div class="line" id="d-req-line">' + esc(q.method + ' ' + q.target + ' ' + q.version) + '</div>' +
        headersTable(q, 'd-req-headers') + bodyView(q, 'd-req-body');
    } else {
      html += '<p class="note-small">Không đọc được phần đầu HTTP của yêu cầu.</p>';
    }
    html += '<h3>Phản hồi</h3>';
    if (d.response) {
      const r = d.response;
      html += '<div class="line" id="d-resp-line">' + esc(r.version + ' ' + r.status + ' ' + r.reason) + '</div>' +
        headersTable(r, 'd-resp-headers') + bodyView(r, 'd-resp-body');
    } else {
      html += '<p class="note-small">Chưa có phản hồi HTTP.</p>';
    }
    $('d-body').innerHTML = html;
    $('d-replay').disabled = $('d-edit').disabled = $('d-curl').disabled = !d.request;
  }
  function message(text, failed) {
    $('d-msg').textContent = text;
    $('d-msg').className = failed ? 'msg err' : 'msg';
  }
  function mark() {
    for (const tr of $('rows').rows) {
      tr.classList.toggle('sel', current !== null && parseInt(tr.cells[0].textContent, 10) === current.id);
    }
  }
  async function show(id) {
    try {
      const res = await fetch('/api/requests/' + id, { cache: 'no-store' });
      if (!res.ok) { message('Yêu cầu #' + id + ' không còn trong danh sách.', true); return; }
      current = await res.json();
    } catch (e) { message('Không tải được chi tiết.', true); return; }
    pane.hidden = false;
    document.body.classList.add('with-detail');
    $('d-form').hidden = true;
    $('d-curl-text').hidden = true;
    message('', false);
    render(current);
    mark();
  }
  function close() {
    pane.hidden = true;
    document.body.classList.remove('with-detail');
    current = null;
    mark();
  }
  async function replay(edits) {
    message('Đang phát lại...', false);
    try {
      const res = await fetch('/api/requests/' + current.id + '/replay', {
        method: 'POST', headers: { 'X-Orvantis-Inspector': '1', 'Content-Type': 'application/json' },
        body: edits ? JSON.stringify(edits) : '' });
      const data = await res.json();
      if (!res.ok) { message(data.error || ('Lỗi ' + res.status), true); return; }
      await refresh();
      await show(data.id);
      message('Đã phát lại thành yêu cầu #' + data.id + '.', false);
    } catch (e) { message('Không phát lại được.', true); }
  }
  // Single quotes for the shell: ' becomes '\''.
  function quote(s) { return "'" + String(s).replace(/'/g, "'\\''") + "'"; }
  async function curlOf(d) {
    if (tunnels === null) {
      tunnels = {};
      try {
        const res = await fetch('/api/tunnels', { cache: 'no-store' });
        for (const t of (await res.json()).tunnels) tunnels[t.tunnel_id] = t.public_url;
      } catch (e) { /* the Host header names the site then */ }
    }
    const q = d.request;
    const base = tunnels[d.tunnel_id] || ('http://' + (d.host || 'localhost'));
    const skip = ['host', 'content-length', 'transfer-encoding', 'connection'];
    let cmd = 'curl -X ' + quote(q.method) + ' ' + quote(base.replace(/\/$/, '') + q.target);
    for (const h of q.headers) if (!skip.includes(h.name.toLowerCase())) cmd += ' \\\n  -H ' + quote(h.name + ': ' + h.value);
    if (q.body.size > 0 && q.body.encoding === 'utf8') cmd += ' \\\n  --data-binary ' + quote(q.body.data);
    if (q.body.size > 0 && q.body.encoding === 'base64')
      cmd = 'echo ' + quote(q.body.data) + ' | base64 -d | ' + cmd + ' \\\n  --data-binary @-';
    return cmd;
  }
  async function copyCurl() {
    const cmd = await curlOf(current);
    $('d-curl-text').textContent = cmd;
    $('d-curl-text').hidden = false;
    try {
      await navigator.clipboard.writeText(cmd);
      message('Đã sao chép lệnh curl.', false);
    } catch (e) {
      message('Không truy cập được bộ nhớ tạm; hãy chép lệnh bên dưới.', false);
    }
  }
  function openForm() {
    const q = current.request;
    $('f-method').value = q.method;
    $('f-path').value = q.target;
    $('f-headers').value = q.headers.map((h) => h.name + ': ' + h.value).join('\n');
    const text = q.body.encoding === 'utf8';
    $('f-body').value = text ? q.body.data : '';
    $('f-body').disabled = !text;
    $('f-body').placeholder = text ? '' : 'Nội dung nhị phân được gửi nguyên vẹn';
    $('d-form').hidden = false;
  }
  function formEdits() {
    const headers = [];
    for (const line of $('f-headers').value.split('\n')) {
      const colon = line.indexOf(':');
      if (line.trim() && colon > 0) headers.push({ name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim() });
    }
    const edits = { method: $('f-method').value.trim(), path: $('f-path').value.trim(), headers };
    if (!$('f-body').disabled) edits.body = $('f-body').value;
    return edits;
  }
  $('rows').addEventListener('click', (e) => {
    const tr = e.target.closest('tr');
    const id = tr ? parseInt(tr.cells[0].textContent, 10) : NaN;
    if (!Number.isNaN(id)) show(id);
  });
  new MutationObserver(mark).observe($('rows'), { childList: true });
  $('d-close').addEventListener('click', close);
  $('d-replay').addEventListener('click', () => replay(null));
  $('d-edit').addEventListener('click', openForm);
  $('d-curl').addEventListener('click', copyCurl);
  $('f-cancel').addEventListener('click', () => { $('d-form').hidden = true; });
  $('d-form').addEventListener('submit', (e) => { e.preventDefault(); replay(formEdits()); });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !pane.hidden) close(); });
})();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at static storage, so it stays valid for the life of the program and needs no
// copy. The page is the same for each caller and holds no session data; its scripts fetch that
// afterwards. They use paths from the root, such as /api/requests and /api/tunnels, so the page
// has to be served from the same origin as the API. Replay is a POST with the X-Orvantis-Inspector
// header and an empty body, or a JSON body when the form was edited. The field names the scripts
// read have to match the API's JSON, so change both together.
std::string_view inspector_page() { return kPage; }

}  // namespace orvantis::inspector
