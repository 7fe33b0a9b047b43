import { formatDateTime } from './history.js'

export const LOG_LEVELS = { info: '信息', warn: '警告', error: '错误' }
export const LEVEL_TONES = { info: 'muted', warn: 'warn', error: 'bad' }

const EVENT_LABELS = {
  agent_started: '接单服务启动',
  agent_stopped: '接单服务停止',
  agent_exited: '接单服务异常退出',
  agent_start_failed: '接单服务启动失败',
  agent_stop_failed: '接单服务停止失败',
  device_bind_requested: '提交设备绑定',
  device_bound: '设备已绑定',
  binding_failed: '设备绑定失败',
  device_disabled: '设备停用',
  platform_connected: '平台已连接',
  platform_disconnected: '平台连接中断',
  comfyui_unreachable: 'ComfyUI 连接异常',
  comfyui_connected: 'ComfyUI 已连接',
  sharing_enabled: '开启接单',
  sharing_paused: '暂停接单',
  diagnostics_passed: '本机诊断通过',
  diagnostics_failed: '本机诊断异常',
  probe_preflight_failed: '工作流预检失败',
  probe_backend_unknown: '运行后端未识别',
  probe_backend_mismatch: '运行后端不匹配',
  probe_node_missing: '工作流缺少节点',
  probe_model_missing: '工作流缺少模型',
  probe_metadata_invalid: '节点定义异常',
  probe_environment_changed: '运行环境变更',
  probe_started: '工作流检测开始',
  probe_failed: '工作流检测失败',
  probe_passed: '工作流检测通过',
  probe_released: '释放工作流检测',
  task_started: '领取任务',
  task_submitted: '任务已提交',
  task_upload_started: '回传任务结果',
  task_upload_failed: '结果回传失败',
  task_uploaded: '任务结果已回传',
  task_finished: '任务完成',
  task_failed: '任务执行失败',
  task_released: '释放任务',
  operation_failed: 'Agent 操作待重试',
}

export const eventLabel = (event) => EVENT_LABELS[event] || '接单服务运行事件'
export const levelLabel = (level) => LOG_LEVELS[level] || level || ''
export const formatLogTime = formatDateTime

export function filterLogs(entries, { level = 'all', search = '' } = {}) {
  const needle = search.trim().toLowerCase()
  return (entries || []).filter((entry) => {
    if (level !== 'all' && entry.level !== level) return false
    if (!needle) return true
    return [eventLabel(entry.event), entry.message, entry.task_id].some(
      (field) => typeof field === 'string' && field.toLowerCase().includes(needle),
    )
  })
}
