import { createApp } from 'vue'
import {
  ElAlert, ElButton, ElConfigProvider, ElEmpty, ElIcon, ElInput, ElOption, ElProgress,
  ElRadioButton, ElRadioGroup, ElSelect, ElSkeleton, ElTable, ElTableColumn, ElTag, ElTooltip,
} from 'element-plus'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './styles.css'
import App from './App.vue'

const app = createApp(App)
for (const component of [
  ElAlert, ElButton, ElConfigProvider, ElEmpty, ElIcon, ElInput, ElOption, ElProgress,
  ElRadioButton, ElRadioGroup, ElSelect, ElSkeleton, ElTable, ElTableColumn, ElTag, ElTooltip,
]) {
  app.use(component)
}
app.mount('#app')
